#pragma once
// The schema's migrations: text N brings a database from version N-1 to N.

#include <array>
#include <string_view>

namespace mu::store::detail {

extern const std::array<std::string_view, 4> kMigrations;

}  // namespace mu::store::detail
