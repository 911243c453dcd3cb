#pragma once
// Pieces shared by the store's operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.h"

namespace mu::store::detail {

// Every transaction of the store writes; taking the write lock at the start
// lets the busy timeout apply (SQLite does not wait when a read transaction
// has to become a write transaction).
inline constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

// For operations whose result is only success: drops the changed-row count.
inline Result<void> done(Result<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

// Longest search text, in characters; longer ones are cut, which keeps the
// pattern far below SQLite's limit on LIKE patterns.
inline constexpr std::size_t kMaxSearchChars = 1000;

// "%<text>%" with backslash, percent sign and underscore escaped by a
// backslash, for LIKE ... ESCAPE '\': the text matches literally. The text is
// cut at its first NUL (LIKE would end the pattern there) and to
// kMaxSearchChars characters.
std::string like_pattern(std::optional<std::string_view> text);

// Ends a failed transaction, when the connection is still inside one. The
// failure that caused it is what the operation reports.
void roll_back(Connection& connection);

}  // namespace mu::store::detail
