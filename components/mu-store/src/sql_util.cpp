#include "sql_util.h"

namespace mu::store::detail {

std::string like_pattern(std::optional<std::string_view> text) {
  std::string pattern = "%";
  for (char c : text.value_or(std::string_view{})) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

void roll_back(Connection& connection) {
  if (connection.in_transaction()) (void)connection.run(kRollback);
}

}  // namespace mu::store::detail
