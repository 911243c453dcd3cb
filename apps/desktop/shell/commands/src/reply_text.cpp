// Reply text without the library's byte-at-a-time writer: the pages' lists
// run to thousands of rows. Output is the same as dump(-1) with invalid UTF-8
// replaced; strings with control or non-ASCII bytes and floating-point
// numbers are left to the library, which knows those rules.
#include <charconv>

#include "murmel/commands/dispatch.h"

namespace murmel::commands {

namespace {

// The -1 asks for one line without indentation and false leaves non-ASCII text as UTF-8. With the
// replace handler, invalid bytes don't make dump throw.
std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // The whole string is checked before anything is written, so handing it to the library leaves no
  // half-written copy in out.
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x80) {
      out += library_text(Json(text));
      return;
    }
  }
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Plain runs are copied in one piece and only quotes and backslashes break them. For a"b the
    // run a is copied, then \" is added, start becomes 2, and the final append writes b.
    if (c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    out += '\\';
    out += c;
    start = i + 1;
  }
  out.append(text.substr(start));
  out += '"';
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer n) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars has room and its
  // error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Calls itself for nested arrays and objects, adding to the same out; get_ref reads strings in
// place without copying them.
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    // Floating-point numbers come here.
    default:
      out += library_text(value);
      return;
  }
}

}  // namespace

std::string reply_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace murmel::commands
