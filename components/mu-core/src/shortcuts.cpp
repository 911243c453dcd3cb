/*
 * Checks the user's shortcuts for meeting, note and snippet, and rewrites each accepted one in a
 * uniform spelling. validate_shortcuts takes them in a fixed order, strips white space, parses the
 * text and hands the result to check_shortcut, which judges one combination by itself and against
 * the dictation shortcut. Clashes among the three are found by comparing with those accepted so
 * far. The first problem ends the run and comes back as a message worded for the user.
 */
#include "mu/core/shortcuts.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mu/core/unicode.h"

namespace mu::core {

namespace {

// Every Unicode white-space character removed, wherever it stands.
std::string without_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // decode_utf8 moves pos past the character, so start and pos frame its original bytes.
    if (!is_whitespace(decode_utf8(text, pos))) out += text.substr(start, pos - start);
  }
  return out;
}

std::unexpected<std::string> problem(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

std::expected<void, std::string> check_shortcut(std::string_view name, const KeyCombo& combo,
                                                const KeyCombo& dictation) {
  static const std::array<KeyCombo, 5> reserved = {
      KeyCombo{Key::alt(), Key::function(4)},
      KeyCombo{Key::ctrl(), Key::function(4)},
      KeyCombo{Key::win(), Key::shift(), Key::character('S')},
      KeyCombo{Key::ctrl(), Key::win(), Key::character('D')},
      KeyCombo{Key::ctrl(), Key::win(), Key::function(4)},
  };

  const auto modifiers = static_cast<std::size_t>(std::count_if(combo.begin(), combo.end(), [](Key k) {
    return k.is_modifier();
  }));
  if (combo.size() - modifiers != 1) {
    return problem(fmt::format(
        "The {} shortcut needs exactly one letter, number or function key besides the modifiers.", name));
  }
  // The count above proves that one non-modifier exists, so the iterator can be dereferenced; an
  // empty combination has already been refused.
  const Key main = *std::find_if(combo.begin(), combo.end(), [](Key k) { return !k.is_modifier(); });
  if (main == Key::esc()) return problem(fmt::format("The {} shortcut cannot use Esc.", name));

  const bool strong_modifier = combo.contains(Key::ctrl()) || combo.contains(Key::alt()) || combo.contains(Key::win());
  // Shift counts towards the two modifiers but is not enough alone: Ctrl+Shift+M and Ctrl+F5 pass,
  // while Ctrl+M has one modifier and Shift+F5 has no strong one.
  if (!strong_modifier || (main.kind != Key::Kind::Function && modifiers < 2)) {
    return problem(fmt::format("The {} shortcut needs two modifier keys (for example Ctrl+Alt) plus one key, "
                               "or one modifier plus a function key.",
                               name));
  }
  if (std::find(reserved.begin(), reserved.end(), combo) != reserved.end()) {
    return problem(fmt::format("{} is already used by Windows or most programs.", format_hotkey(combo)));
  }
  // With Ctrl+Win for dictation, Ctrl+Win+N is refused, because its keys include both dictation
  // keys.
  if (dictation.is_subset_of(combo)) {
    return problem(fmt::format("{} contains the dictation shortcut ({}), so it would start dictating too. "
                               "Pick another.",
                               format_hotkey(combo), format_hotkey(dictation)));
  }
  return {};
}

// Works in place: when a later entry fails, the earlier ones keep their rewritten text, while the
// failing one and those after it stay as they were.
std::expected<void, std::string> validate_shortcuts(Shortcuts& shortcuts, const KeyCombo& dictation) {
  const std::array<std::pair<std::string_view, std::string*>, 3> order = {{
      {"meeting", &shortcuts.meeting},
      {"note", &shortcuts.note},
      {"snippet", &shortcuts.snippet},
  }};
  std::vector<std::pair<std::string_view, KeyCombo>> accepted;
  for (const auto& [name, text] : order) {
    const std::string compact = without_whitespace(*text);
    if (compact.empty()) {
      text->clear();
      continue;
    }
    auto combo = parse_hotkey(compact);
    if (!combo) return problem(fmt::format("The {} shortcut \"{}\" has a key Murmel does not know.", name, compact));
    if (auto checked = check_shortcut(name, *combo, dictation); !checked) return checked;
    const auto same = std::find_if(accepted.begin(), accepted.end(), [&](const auto& a) { return a.second == *combo; });
    if (same != accepted.end()) {
      return problem(fmt::format("The {} and {} shortcuts are the same ({}). Give each its own.", name, same->first,
                                 format_hotkey(*combo)));
    }
    *text = format_hotkey(*combo);
    accepted.emplace_back(name, std::move(*combo));
  }
  return {};
}

}  // namespace mu::core
