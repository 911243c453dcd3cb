/*
 * Checks how hotkey texts become key combinations and how these are written back. Parsing accepts
 * aliases, any letter case and blanks around the keys; formatting gives one canonical spelling,
 * which must parse to an equal combination. The set operations rest on the same keys, so order and
 * duplicates in the input do not matter.
 */
#include "mu/core/keys.h"

#include <gtest/gtest.h>

namespace mu::core {
namespace {

TEST(ParseHotkey, TextsAndResults) {
  struct Row {
    const char* text;
    const char* canonical;  // nullptr: the parse fails with `error`
    const char* error = nullptr;
  };
  // Function keys run from F1 to F24, and leading zeros are dropped: "f024" becomes F24. An empty
  // part between or after plus signs is an unknown key, and with several unknown keys the first is
  // named.
  const Row rows[] = {
      {"win+ctrl", "Ctrl+Win"},
      {"Ctrl+Win", "Ctrl+Win"},
      {"ctrl + WIN", "Ctrl+Win"},
      {"\u3000ctrl\t+\u00a0win ", "Ctrl+Win"},
      {"Cmd+Option+z", "Alt+Win+Z"},
      {"Control+Escape", "Ctrl+Esc"},
      {"Shift+1", "Shift+1"},
      {"Ctrl+Alt+F12", "Ctrl+Alt+F12"},
      {"Ctrl+Ctrl+K", "Ctrl+K"},
      {"ctrl+control+k", "Ctrl+K"},
      {"meta+super+command+space", "Win+Space"},
      {"Shift+9+A", "Shift+9+A"},
      {"F", "F"},
      {"f", "F"},
      {"F1", "F1"},
      {"f024", "F24"},
      {"F0", nullptr, "unknown key 'F0'"},
      {"F25", nullptr, "unknown key 'F25'"},
      {"F300", nullptr, "unknown key 'F300'"},
      {"F1a", nullptr, "unknown key 'F1a'"},
      {"Ctrl+", nullptr, "unknown key ''"},
      {"Ctrl++A", nullptr, "unknown key ''"},
      {"", nullptr, "unknown key ''"},
      {"Ctrl+Ä", nullptr, "unknown key 'Ä'"},
      {"Ctrl+Enter", nullptr, "unknown key 'Enter'"},
      {"Tab+Enter", nullptr, "unknown key 'Tab'"},
      {" AltGr +K", nullptr, "unknown key 'AltGr'"},
      {"Ctrl+!", nullptr, "unknown key '!'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto combo = parse_hotkey(row.text);
    if (row.canonical) {
      ASSERT_TRUE(combo) << combo.error().display();
      EXPECT_EQ(format_hotkey(*combo), row.canonical);
      // The canonical text parses back to the same combination.
      EXPECT_EQ(parse_hotkey(format_hotkey(*combo)), combo);
    } else {
      // The error keeps the key's spelling but not the blanks around it: " AltGr " is reported as
      // 'AltGr'.
      ASSERT_FALSE(combo);
      EXPECT_EQ(combo.error(), CoreError::config(row.error));
    }
  }
}

TEST(KeyCombo, OrderAndSetOperations) {
  EXPECT_EQ(format_hotkey(default_hotkey()), "Ctrl+Win");
  // Sorting decides the canonical text: Esc, digits, letters, then function keys.
  EXPECT_LT(Key::esc(), Key::character('0'));
  EXPECT_LT(Key::character('9'), Key::character('A'));
  EXPECT_LT(Key::character('Z'), Key::function(1));
  EXPECT_TRUE(Key::win().is_modifier());
  EXPECT_FALSE(Key::space().is_modifier());

  const KeyCombo ctrl_alt_m{Key::character('M'), Key::alt(), Key::ctrl()};
  EXPECT_EQ(ctrl_alt_m.size(), 3u);
  EXPECT_TRUE(ctrl_alt_m.contains(Key::alt()));
  EXPECT_FALSE(ctrl_alt_m.contains(Key::win()));
  EXPECT_TRUE((KeyCombo{Key::ctrl(), Key::alt()}).is_subset_of(ctrl_alt_m));
  EXPECT_FALSE(default_hotkey().is_subset_of(ctrl_alt_m));
  // An empty combination can be built and formatted, although parsing the empty text fails.
  EXPECT_EQ(format_hotkey(KeyCombo{}), "");
}

}  // namespace
}  // namespace mu::core
