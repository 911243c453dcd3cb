#pragma once
// Helpers shared by the pipeline steps and the rules.

#include <cstddef>
#include <string_view>

#include "mu/core/regex.h"

namespace mu::text::detail {

// The pipeline's expressions are constants of the program, so one that does
// not compile stops it with "<what>: <engine message>".
mu::core::Regex compile_fixed(std::string_view pattern, std::string_view what);

// The scalar that ends just before byte `pos` of valid UTF-8 (`pos` > 0).
char32_t scalar_before(std::string_view text, std::size_t pos);
// The scalar that starts at byte `pos` (`pos` < size).
char32_t scalar_at(std::string_view text, std::size_t pos);

}  // namespace mu::text::detail
