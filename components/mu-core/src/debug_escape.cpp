/*
 * Quotes text for logs and error messages, escaping quotation marks, backslashes and ASCII control
 * characters.
 */
#include "mu/core/debug_escape.h"

#include <fmt/format.h>

#include "mu/core/unicode.h"

namespace mu::core {

std::string debug_quote(std::string_view text) {
  const std::string valid = repair_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace mu::core
