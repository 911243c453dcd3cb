/*
 * Builds literal LIKE patterns from search text and ends failed transactions.
 */
#include "sql_util.h"

#include "mu/core/unicode.h"

namespace mu::store::detail {

std::string like_pattern(std::optional<std::string_view> text) {
  std::string_view search = text.value_or(std::string_view{});
  search = search.substr(0, search.find('\0'));
  std::size_t end = 0;
  // decode_utf8 moves end past one character at a time, so the cut never splits a multi-byte
  // character.
  for (std::size_t chars = 0; end < search.size() && chars < kMaxSearchChars; ++chars) {
    (void)core::decode_utf8(search, end);
  }
  search = search.substr(0, end);
  std::string pattern = "%";
  for (char c : search) {
    // For example, 0% becomes %0\%%.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

void roll_back(Connection& connection) {
  // SQLite ends the transaction itself after some errors, and a ROLLBACK outside one would fail.
  if (connection.in_transaction()) (void)connection.run(kRollback);
}

}  // namespace mu::store::detail
