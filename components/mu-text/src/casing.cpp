/*
 * Sets English capitals in two passes: an expression for the lone "i", then a walk over the
 * scalars for the starts of text, lines and sentences. The walk carries a flag for a pending
 * capital and a window of the last three scalars, which tells the stop of an abbreviation from a
 * sentence end.
 */
#include <array>

#include "detail.h"
#include "mu/core/unicode.h"
#include "mu/text/clean.h"

namespace mu::text {
namespace {

std::string standalone_i(std::string_view text) {
  // The optional group takes in ".e", so "i.e." matches as a whole and is written back unchanged.
  static const mu::core::Regex re = detail::compile_fixed(R"(\bi\b(\.e\b\.?)?)", "valid regex");
  return re.replace_all(text, [](const mu::core::RegexMatch& m, std::string_view subject) {
    return m.matched(1) ? std::string(m.text(subject)) : std::string("I");
  });
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Whether the three scalars before a full stop spell "e.g" or "i.e".
bool ends_abbreviation(const std::array<char32_t, 3>& last) {
  const char32_t a = ascii_lower(last[0]), b = last[1], c = ascii_lower(last[2]);
  return b == U'.' && ((a == U'e' && c == U'g') || (a == U'i' && c == U'e'));
}

std::string sentence_starts(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool capitalize_next = true;
  std::array<char32_t, 3> last{};  // the three scalars before the current one
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = mu::core::decode_utf8(text, pos);
    if (capitalize_next && mu::core::is_alphabetic(c)) {
      out += mu::core::to_upper(text.substr(start, pos - start));
      capitalize_next = false;
    } else {
      out.append(text.substr(start, pos - start));
      if (c == U'\n') {
        capitalize_next = true;
      } else if (c == U'.' || c == U'!' || c == U'?') {
        const bool sentence_end = pos == text.size() || mu::core::is_whitespace(detail::scalar_at(text, pos));
        capitalize_next = sentence_end && !ends_abbreviation(last);
      } else if (mu::core::is_alphabetic(c) || mu::core::is_numeric(c)) {
        // A digit uses up the pending capital, so "hello. 3 cats" keeps its small "c". Quotes and
        // brackets leave it pending, and "(bracket)" after a full stop becomes "(Bracket)".
        capitalize_next = false;
      }
    }
    last = {last[1], last[2], c};
  }
  return out;
}

}  // namespace

std::string capitalize(std::string_view text) { return sentence_starts(standalone_i(text)); }

}  // namespace mu::text
