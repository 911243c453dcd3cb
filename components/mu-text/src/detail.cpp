/*
 * Compiles fixed expressions or aborts, and decodes the scalar on either side of a byte position.
 */
#include "detail.h"

#include <cstdio>
#include <cstdlib>

#include "mu/core/unicode.h"

namespace mu::text::detail {

mu::core::Regex compile_fixed(std::string_view pattern, std::string_view what) {
  auto re = mu::core::Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), re.error().c_str());
    std::abort();
  }
  return std::move(*re);
}

char32_t scalar_before(std::string_view text, std::size_t pos) {
  // Steps back over continuation bytes to the lead byte. A `pos` of 0 would wrap around here,
  // hence the precondition.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return mu::core::decode_utf8(text, start);
}

char32_t scalar_at(std::string_view text, std::size_t pos) { return mu::core::decode_utf8(text, pos); }

}  // namespace mu::text::detail
