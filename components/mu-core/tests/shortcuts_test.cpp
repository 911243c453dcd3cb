/*
 * Checks the rules for the meeting, note and snippet shortcuts from one table: accepted texts,
 * their canonical spelling and the exact refusal messages. Each row pairs three shortcut texts
 * with a dictation hotkey. The loop parses the hotkey, validates a copy of the shortcuts, then
 * compares either the rewritten texts or the message. Rows share no state, so each can be read on
 * its own.
 */
#include "mu/core/shortcuts.h"

#include <gtest/gtest.h>

namespace mu::core {
namespace {

TEST(ValidateShortcuts, RulesMessagesAndCanonicalTexts) {
  // Rows fill this by position, so a refusal row has to write {} for out before it can give the
  // message. Reordering the members would break the table.
  struct Row {
    Shortcuts in;
    const char* dictation;
    // On success the rewritten texts; otherwise the message.
    Shortcuts out;
    // Null marks a row that must succeed. In a refusal row out stays empty and is not compared, so
    // the test leaves open what a refused validation does to the texts.
    const char* error = nullptr;
  };
  // Canonical texts have a fixed modifier order and no blanks: "s+alt+ctrl" becomes "Ctrl+Alt+S",
  // and Win+Shift+S is refused under the name Shift+Win+S. A text of blanks becomes empty, and
  // several empty shortcuts do not count as the same.
  const Row rows[] = {
      {{"Ctrl+Alt+M", "Ctrl+Alt+N", "Ctrl+Alt+S"}, "Ctrl+Win", {"Ctrl+Alt+M", "Ctrl+Alt+N", "Ctrl+Alt+S"}},
      {{"ctrl + alt + m", "Ctrl\u00a0+\u3000Alt+n", "s+alt+ctrl"}, "Ctrl+Win",
       {"Ctrl+Alt+M", "Ctrl+Alt+N", "Ctrl+Alt+S"}},
      {{"   ", "", "\t"}, "Ctrl+Win", {"", "", ""}},
      {{"Ctrl+F5", "Ctrl+Alt+Space", ""}, "Ctrl+Win", {"Ctrl+F5", "Ctrl+Alt+Space", ""}},
      {{"Ctrl+M", "", ""}, "Ctrl+Win", {}, "The meeting shortcut needs two modifier keys (for example Ctrl+Alt) plus "
                                           "one key, or one modifier plus a function key."},
      {{"", "Ctrl+Space", ""}, "Ctrl+Win", {}, "The note shortcut needs two modifier keys (for example Ctrl+Alt) plus "
                                               "one key, or one modifier plus a function key."},
      {{"", "", "Shift+F5"}, "Ctrl+Win", {}, "The snippet shortcut needs two modifier keys (for example Ctrl+Alt) "
                                             "plus one key, or one modifier plus a function key."},
      {{"F5", "", ""}, "Ctrl+Win", {}, "The meeting shortcut needs two modifier keys (for example Ctrl+Alt) plus one "
                                       "key, or one modifier plus a function key."},
      {{"Ctrl+Alt", "", ""}, "Ctrl+Win", {},
       "The meeting shortcut needs exactly one letter, number or function key besides the modifiers."},
      {{"Ctrl+Alt+A+B", "", ""}, "Ctrl+Win", {},
       "The meeting shortcut needs exactly one letter, number or function key besides the modifiers."},
      {{"Esc", "", ""}, "Ctrl+Win", {}, "The meeting shortcut cannot use Esc."},
      {{"Ctrl+Alt+Esc", "", ""}, "Ctrl+Win", {}, "The meeting shortcut cannot use Esc."},
      {{"Alt+F4", "", ""}, "Ctrl+Win", {}, "Alt+F4 is already used by Windows or most programs."},
      {{"Win+Shift+S", "", ""}, "Ctrl+Win", {}, "Shift+Win+S is already used by Windows or most programs."},
      {{"Ctrl+Win+X", "", ""}, "Ctrl+Win", {},
       "Ctrl+Win+X contains the dictation shortcut (Ctrl+Win), so it would start dictating too. Pick another."},
      {{"", "", "Ctrl+F9"}, "F9", {},
       "Ctrl+F9 contains the dictation shortcut (F9), so it would start dictating too. Pick another."},
      {{"Ctrl+Alt+M", "alt+ctrl+m", ""}, "Ctrl+Win", {},
       "The note and meeting shortcuts are the same (Ctrl+Alt+M). Give each its own."},
      {{"", "Ctrl+Alt+K", "Ctrl+Alt+K"}, "Ctrl+Win", {},
       "The snippet and note shortcuts are the same (Ctrl+Alt+K). Give each its own."},
      {{"Ctrl + Alt + \u00c4", "Ctrl+Enter", ""}, "Ctrl+Win", {},
       "The meeting shortcut \"Ctrl+Alt+\u00c4\" has a key Murmel does not know."},
      // Order of the checks: one main key before Esc, Esc before the
      // modifiers, reserved before the dictation shortcut, every check of a
      // shortcut before the comparison with earlier ones.
      {{"Esc+F5", "", ""}, "Ctrl+Win", {},
       "The meeting shortcut needs exactly one letter, number or function key besides the modifiers."},
      {{"Shift+Esc", "", ""}, "Ctrl+Win", {}, "The meeting shortcut cannot use Esc."},
      {{"Ctrl+Win+D", "", ""}, "Ctrl+Win", {}, "Ctrl+Win+D is already used by Windows or most programs."},
      {{"Ctrl+Alt+X", "Ctrl+Alt+X+Y", ""}, "Ctrl+Win", {},
       "The note shortcut needs exactly one letter, number or function key besides the modifiers."},
      {{"Ctrl+Alt+X", "Ctrl+Alt+Y", "Ctrl+Alt+Esc"}, "Ctrl+Win", {}, "The snippet shortcut cannot use Esc."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in.meeting + " | " + row.in.note + " | " + row.in.snippet);
    // Validation rewrites its argument in place, and the row must stay as written.
    Shortcuts shortcuts = row.in;
    // The parse result is dereferenced unchecked, so each row's dictation text must be a valid
    // hotkey.
    const auto result = validate_shortcuts(shortcuts, *parse_hotkey(row.dictation));
    if (row.error) {
      // An ASSERT leaves the whole test, so a row with the wrong outcome also keeps the later rows
      // from running.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(shortcuts, row.out);
    }
  }
}

}  // namespace
}  // namespace mu::core
