#pragma once
// Pieces shared by the store's operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.h"

namespace mu::store::detail {

inline constexpr std::string_view kBegin = "BEGIN DEFERRED";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

// For operations whose result is only success: drops the changed-row count.
inline Result<void> done(Result<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

// "%<text>%" with backslash, percent sign and underscore escaped by a
// backslash, for LIKE ... ESCAPE '\': the text matches literally.
std::string like_pattern(std::optional<std::string_view> text);

// Ends a failed transaction, when the connection is still inside one. The
// failure that caused it is what the operation reports.
void roll_back(Connection& connection);

}  // namespace mu::store::detail
