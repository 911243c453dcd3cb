#pragma once

#include <string>
#include <string_view>

namespace mu::core {

// The text between double quotes with quotes, backslashes and control
// characters escaped (\", \\, \n, \r, \t, \0, \u{7f}); other characters stay
// as they are. Invalid UTF-8 bytes become U+FFFD. This is the quoted form of
// texts inside debug forms and log fields.
std::string debug_quote(std::string_view text);

}  // namespace mu::core
