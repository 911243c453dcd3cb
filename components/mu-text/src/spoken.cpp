/*
 * Turns the spoken names of marks and line breaks into the characters themselves. One expression
 * finds a phrase with the blanks and at most one written mark on each side, and written_form looks
 * up what replaces all of it.
 */
#include <array>
#include <utility>

#include "detail.h"
#include "mu/core/unicode.h"
#include "mu/text/clean.h"

namespace mu::text {
namespace {

const mu::core::Regex& spoken_regex() {
  static const mu::core::Regex re = detail::compile_fixed(
      R"((?i)[ \t]*[,.;]?[ \t]*\b(new paragraph|new line|newline|question mark|exclamation mark|exclamation point|full stop)\b[,.;!?]?[ \t]*)",
      "valid spoken-punctuation regex");
  return re;
}

// Keys must be lower case, as the lookup compares lowered text. The marks bring their own space
// because the match has taken the blanks behind the phrase: "stop, full stop. next" becomes "stop.
// next".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWritten{{
    {"new paragraph", "\n\n"},
    {"new line", "\n"},
    {"newline", "\n"},
    {"question mark", "? "},
    {"exclamation mark", "! "},
    {"exclamation point", "! "},
    {"full stop", ". "},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view written_form(std::string_view spoken) {
  // Caseless matching also accepts letters such as the Kelvin sign for "k",
  // which ASCII lower-casing leaves alone; case folding maps them home.
  for (const std::string& key : {ascii_lower(spoken), mu::core::fold_case(spoken)}) {
    for (const auto& [phrase, written] : kWritten) {
      if (key == phrase) return written;
    }
  }
  return ". ";
}

}  // namespace

std::string apply_spoken_punctuation(std::string_view text) {
  return spoken_regex().replace_all(text, [](const mu::core::RegexMatch& m, std::string_view subject) {
    return std::string(written_form(m.text(subject, 1)));
  });
}

}  // namespace mu::text
