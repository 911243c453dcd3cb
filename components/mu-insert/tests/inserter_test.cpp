// The insertion sequence over scripted fakes: every outcome, the order of the
// steps, the pause, the typed key events and the failure paths.

#include "mu/insert/inserter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mu/core/testing/log_capture.h"
#include "mu/insert/testing/fake_platform.h"

namespace mu::insert {
namespace {

using namespace std::chrono_literals;
using core::InsertOutcome;
using testing::FakeDesktop;
using ::testing::ElementsAre;
using Key = KeyStroke::Key;

KeyStroke down(Key k, char32_t c = 0) { return {k, c, true}; }
KeyStroke up(Key k, char32_t c = 0) { return {k, c, false}; }
KeyStroke ch_down(char32_t c) { return down(Key::Char, c); }
KeyStroke ch_up(char32_t c) { return up(Key::Char, c); }

const std::vector<KeyStroke> kPaste = {down(Key::Control), down(Key::V), up(Key::V), up(Key::Control)};

SavedClipboard user_clipboard() {
  SavedClipboard c;
  c.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, {'o', 'l', 'd'}});
  c.formats.push_back({"image/png", "image/png", 8, {1, 2, 3}});
  return c;
}

struct Scene {
  FakeDesktop desktop;
  core::testing::LogCapture logs;
  std::optional<core::Result<InsertOutcome>> result;

  core::Result<InsertOutcome> insert(std::string_view text, InserterSettings settings = {}) {
    WindowsInserter inserter(desktop.platform(), settings);
    result = inserter.insert(text);
    return *result;
  }
  std::optional<std::string> warning(std::string_view message) const {
    auto found = logs.find(message, kLogTarget);
    if (found.empty()) return std::nullopt;
    EXPECT_EQ(found[0].level, core::log::Level::Warn);
    return found[0].field_text("error");
  }
};

TEST(Inserter, DefaultsAreTheDocumentedOnes) {
  const InserterSettings s;
  EXPECT_EQ(s.restore_delay, 250ms);
  EXPECT_EQ(s.modifier_wait, 600ms);
  EXPECT_TRUE(s.restore_clipboard);
  EXPECT_TRUE(s.prefer_paste);
}

TEST(Inserter, EmptyTextTouchesNothing) {
  Scene r;
  EXPECT_EQ(r.insert(""), InsertOutcome::typed());
  EXPECT_TRUE(r.desktop.journal.empty());
}

TEST(Inserter, PastesAndPutsTheClipboardBackAfterThePause) {
  Scene r;
  r.desktop.saved = user_clipboard();
  EXPECT_EQ(r.insert("hello"), InsertOutcome::pasted());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "save", "set_text", "keys 4/4", "sleep 250", "restore"));
  EXPECT_EQ(r.desktop.keys, kPaste);
  EXPECT_EQ(r.desktop.clipboard_text, "hello");
  ASSERT_TRUE(r.desktop.restored);
  EXPECT_EQ(r.desktop.restored->formats, user_clipboard().formats);
  EXPECT_TRUE(r.logs.sink().records().empty());
}

TEST(Inserter, EmptySavedClipboardIsRestoredAsEmpty) {
  Scene r;
  EXPECT_EQ(r.insert("hi"), InsertOutcome::pasted());
  ASSERT_TRUE(r.desktop.restored);
  EXPECT_TRUE(r.desktop.restored->formats.empty());
}

TEST(Inserter, WithoutRestoringTheTextStaysOnTheClipboard) {
  Scene r;
  EXPECT_EQ(r.insert("hi", {.restore_clipboard = false}), InsertOutcome::pasted());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "set_text", "keys 4/4", "sleep 250"));
}

TEST(Inserter, PauseGrowsWithTheText) {
  struct Case {
    std::size_t chars;
    long ms;
  };
  for (const Case c : {Case{1, 250}, Case{19, 250}, Case{20, 251}, Case{399, 269}, Case{11'999, 849},
                       Case{12'000, 850}, Case{50'000, 850}}) {
    EXPECT_EQ(restore_pause(250ms, c.chars).count(), c.ms) << c.chars;
  }
  // Characters, not bytes: 20 two-byte letters make 251 ms.
  Scene r;
  std::string text;
  for (int i = 0; i < 20; ++i) text += "é";
  r.insert(text);
  EXPECT_THAT(r.desktop.sleeps, ElementsAre(251ms));
}

TEST(Inserter, PasswordFieldIsRefusedUntouched) {
  Scene r;
  r.desktop.focus = FocusInfo{.password = Tristate::Yes, .read_only = Tristate::No};
  EXPECT_EQ(r.insert("secret"), InsertOutcome::blocked("password fields are never filled"));
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe"));
}

TEST(Inserter, ReadOnlyFieldGetsTheClipboardOnly) {
  Scene r;
  r.desktop.focus = FocusInfo{.password = Tristate::No, .read_only = Tristate::Yes};
  EXPECT_EQ(r.insert("note"), InsertOutcome::clipboard_only());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "set_text"));
  EXPECT_EQ(r.desktop.clipboard_text, "note");

  Scene failing;
  failing.desktop.focus = FocusInfo{.password = Tristate::No, .read_only = Tristate::Yes};
  failing.desktop.set_text_error = "the clipboard is busy";
  EXPECT_EQ(failing.insert("note"), core::fail(core::CoreError::insert("the clipboard is busy")));
}

TEST(Inserter, UndeterminedOrLateProbeMeansPaste) {
  for (const std::optional<FocusInfo>& focus : {std::optional<FocusInfo>{}, std::optional<FocusInfo>{FocusInfo{}}}) {
    Scene r;
    r.desktop.focus = focus;
    EXPECT_EQ(r.insert("x"), InsertOutcome::pasted());
  }
}

TEST(Inserter, TerminalOrNoPreferenceForPastingIsTypedWithoutTheClipboard) {
  struct Case {
    const char* name;
    FocusInfo focus;
    bool prefer_paste;
  };
  const Case cases[] = {
      {"terminal", {.password = Tristate::No, .read_only = Tristate::No, .terminal = true}, true},
      {"terminal, undetermined", {.terminal = true}, true},
      {"typing preferred", {.password = Tristate::No, .read_only = Tristate::No}, false},
  };
  for (const Case& c : cases) {
    Scene r;
    r.desktop.saved = user_clipboard();
    r.desktop.focus = c.focus;
    EXPECT_EQ(r.insert("ls", {.prefer_paste = c.prefer_paste}), InsertOutcome::typed()) << c.name;
    EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "keys 4/4", "end_typing")) << c.name;
    EXPECT_THAT(r.desktop.keys, ElementsAre(ch_down('l'), ch_up('l'), ch_down('s'), ch_up('s'))) << c.name;
    EXPECT_FALSE(r.warning("paste failed, typing instead")) << c.name;
  }
  // Refusals come first, whatever the preference.
  Scene password;
  password.desktop.focus = FocusInfo{.password = Tristate::Yes, .terminal = true};
  EXPECT_EQ(password.insert("pw", {.prefer_paste = false}), InsertOutcome::blocked("password fields are never filled"));
  Scene read_only;
  read_only.desktop.focus = FocusInfo{.read_only = Tristate::Yes};
  EXPECT_EQ(read_only.insert("note", {.prefer_paste = false}), InsertOutcome::clipboard_only());
}

TEST(Inserter, FailedSaveLeavesTheClipboardAndTypes) {
  Scene r;
  r.desktop.saved = std::unexpected(std::string("the clipboard is busy"));
  EXPECT_EQ(r.insert("ok"), InsertOutcome::typed());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "save", "keys 4/4", "end_typing"));
  EXPECT_EQ(r.warning("paste failed, typing instead"), "could not save the clipboard");
}

TEST(Inserter, SecretClipboardIsNotKeptAndTheTextIsTyped) {
  Scene r;
  r.desktop.saved = SavedClipboard{.formats = {}, .secret = true};
  EXPECT_EQ(r.insert("ok"), InsertOutcome::typed());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "save", "keys 4/4", "end_typing"));
  EXPECT_FALSE(r.desktop.clipboard_text);
  EXPECT_TRUE(r.warning("paste failed, typing instead"));
}

TEST(Inserter, ClipboardTakenDuringThePauseKeepsTheNewerContent) {
  Scene r;
  r.desktop.saved = user_clipboard();
  r.desktop.still_owner = false;
  EXPECT_EQ(r.insert("hi"), InsertOutcome::pasted());
  EXPECT_FALSE(r.desktop.restored);
  EXPECT_FALSE(r.warning("could not restore the clipboard"));
}

TEST(Inserter, FailedRestoreIsLoggedAndThePasteStands) {
  Scene r;
  r.desktop.restore_error = "the display went away";
  EXPECT_EQ(r.insert("hi"), InsertOutcome::pasted());
  EXPECT_EQ(r.warning("could not restore the clipboard"), "the display went away");
}

TEST(Inserter, TextThatCannotBeSetIsTyped) {
  Scene r;
  r.desktop.saved = user_clipboard();
  r.desktop.set_text_error = "cannot take the clipboard";
  EXPECT_EQ(r.insert("a"), InsertOutcome::typed());
  EXPECT_THAT(r.desktop.journal, ElementsAre("probe", "save", "set_text", "keys 2/2", "end_typing"));
  EXPECT_EQ(r.warning("paste failed, typing instead"), "cannot take the clipboard");
}

TEST(Inserter, RefusedPasteReleasesItsKeysWaitsRestoresThenTypes) {
  Scene r;
  r.desktop.saved = user_clipboard();
  r.desktop.accept = {2};  // Ctrl and V went down, nothing more
  EXPECT_EQ(r.insert("a"), InsertOutcome::typed());
  EXPECT_THAT(r.desktop.journal,
              ElementsAre("probe", "save", "set_text", "keys 2/4", "keys 2/2", "sleep 250", "restore", "keys 2/2",
                          "end_typing"));
  EXPECT_EQ(r.desktop.batches[1], (std::vector<KeyStroke>{up(Key::V), up(Key::Control)}));
  EXPECT_EQ(r.warning("paste failed, typing instead"), "the system blocked simulated keyboard input");
}

TEST(Inserter, RefusedTypingReleasesTheHeldKeyAndFails) {
  Scene r;
  r.desktop.accept = {0, 3};  // the paste is refused, then the first batch stops after a press
  std::string text(40, 'a');
  EXPECT_EQ(r.insert(text), core::fail(core::CoreError::insert("the system blocked simulated keyboard input")));
  ASSERT_GE(r.desktop.batches.size(), 3u);
  EXPECT_EQ(r.desktop.batches[2], (std::vector<KeyStroke>{ch_up('a')}));
  EXPECT_EQ(r.desktop.journal.back(), "end_typing");
}

TEST(Inserter, ModifierWaitPollsThenGivesUp) {
  Scene r;
  r.desktop.modifiers_held_for = 35ms;
  EXPECT_EQ(r.insert("x"), InsertOutcome::pasted());
  EXPECT_THAT(r.desktop.sleeps, ElementsAre(10ms, 10ms, 10ms, 10ms, 250ms));
  EXPECT_FALSE(r.logs.has("modifier keys still held; pasting anyway"));

  Scene held;
  held.desktop.modifiers_held_for = 10s;
  EXPECT_EQ(held.insert("x"), InsertOutcome::pasted());
  EXPECT_EQ(held.desktop.sleeps.size(), 61u);  // 60 polls, then the pause
  auto found = held.logs.find("modifier keys still held; pasting anyway", kLogTarget);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, core::log::Level::Debug);
}

// Typed or pasted, no key goes out while the user holds a modifier: the
// inserter waits for it to go up, polling every 10 ms, and past the wait
// releases it first.
TEST(Inserter, KeysWaitForHeldModifiersAndReleaseThemWhenTheWaitRunsOut) {
  const FocusInfo terminal{.password = Tristate::No, .read_only = Tristate::No, .terminal = true};
  struct Case {
    const char* name;
    FocusInfo focus;
    bool prefer_paste;
    bool save_fails;
    std::chrono::milliseconds held_for;
    long polls;
    std::optional<std::chrono::milliseconds> released_at;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"terminal", terminal, true, false, 10s, 60, 600ms, {"probe", "release_modifiers", "keys 4/4", "end_typing"}},
      {"typing preferred", {}, false, false, 10s, 60, 600ms, {"probe", "release_modifiers", "keys 4/4", "end_typing"}},
      {"typing after a failed save", {}, true, true, 10s, 60, 600ms,
       {"probe", "save", "release_modifiers", "keys 4/4", "end_typing"}},
      {"paste", {}, true, false, 10s, 60, 600ms,
       {"probe", "save", "set_text", "release_modifiers", "keys 4/4", "sleep 250", "restore"}},
      {"terminal, let go within the wait", terminal, true, false, 35ms, 4, std::nullopt,
       {"probe", "keys 4/4", "end_typing"}},
  };
  for (const Case& c : cases) {
    Scene r;
    r.desktop.focus = c.focus;
    r.desktop.modifiers_held_for = c.held_for;
    if (c.save_fails) r.desktop.saved = std::unexpected(std::string("the clipboard is busy"));
    EXPECT_TRUE(r.insert("ls", {.prefer_paste = c.prefer_paste}).has_value()) << c.name;
    EXPECT_EQ(r.desktop.journal, c.journal) << c.name;
    EXPECT_EQ(std::count(r.desktop.sleeps.begin(), r.desktop.sleeps.end(), 10ms), c.polls) << c.name;
    EXPECT_EQ(r.desktop.modifiers_released_at, c.released_at) << c.name;
  }
}

TEST(Inserter, TypingInBatchesOf64) {
  Scene r;
  r.desktop.accept = {0};
  EXPECT_EQ(r.insert(std::string(100, 'q')), InsertOutcome::typed());
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < r.desktop.batches.size(); ++i) sizes.push_back(r.desktop.batches[i].size());
  EXPECT_THAT(sizes, ElementsAre(64, 64, 64, 8));
  EXPECT_EQ(std::count(r.desktop.sleeps.begin(), r.desktop.sleeps.end(), 2ms), 4);
}

TEST(Inserter, TypedKeySequences) {
  struct Case {
    std::string text;
    std::vector<KeyStroke> keys;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {ch_down('a'), ch_up('a'), down(Key::Return), up(Key::Return), ch_down('b'), ch_up('b')}},
      {"\n", {down(Key::Return), up(Key::Return)}},
      {"\r", {down(Key::Return), up(Key::Return)}},
      {"\r\r\n", {down(Key::Return), up(Key::Return), down(Key::Return), up(Key::Return)}},
      {"\t", {down(Key::Tab), up(Key::Tab)}},
      {"ÿ", {ch_down(U'ÿ'), ch_up(U'ÿ')}},
      {"中", {ch_down(U'中'), ch_up(U'中')}},
      {"😀", {ch_down(U'😀'), ch_up(U'😀')}},  // one scalar value: one press, one release
      {"\xff", {ch_down(U'\uFFFD'), ch_up(U'\uFFFD')}},
  };
  for (const Case& c : cases) EXPECT_EQ(typing_events(c.text), c.keys) << c.text;
}

std::vector<KeyStroke> chars(std::u32string_view text) {
  std::vector<KeyStroke> keys;
  for (char32_t c : text) keys.insert(keys.end(), {ch_down(c), ch_up(c)});
  return keys;
}

// A terminal gets no Return and no Tab from a dictation, which would run a
// command, complete a name or answer a prompt: each line break and tab is a space.
TEST(Inserter, LineBreaksAndTabsReachATerminalAsSpaces) {
  struct Case {
    std::string text;
    std::u32string typed;
  };
  const std::vector<Case> cases = {
      {"echo one\necho two", U"echo one echo two"},
      {"a\r\nb", U"a b"},
      {"\r", U" "},
      {"\r\r\n", U"  "},
      {"\n\n", U"  "},
      {"cd ~/Do\t", U"cd ~/Do "},
      {"ü\t中\n😀", U"ü 中 😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(typing_events(c.text, true), chars(c.typed)) << c.text;

  // The focus decides: other windows keep their line breaks.
  Scene into_terminal;
  into_terminal.desktop.focus = FocusInfo{.terminal = true};
  EXPECT_EQ(into_terminal.insert("a\nb"), InsertOutcome::typed());
  EXPECT_EQ(into_terminal.desktop.keys, chars(U"a b"));
  Scene into_editor;
  EXPECT_EQ(into_editor.insert("a\nb", {.prefer_paste = false}), InsertOutcome::typed());
  EXPECT_EQ(into_editor.desktop.keys,
            (std::vector<KeyStroke>{ch_down('a'), ch_up('a'), down(Key::Return), up(Key::Return), ch_down('b'),
                                    ch_up('b')}));
}

TEST(Inserter, ReleasesForWhatIsStillDown) {
  EXPECT_TRUE(releases_for(kPaste).empty());
  EXPECT_EQ(releases_for(std::span(kPaste).first(2)), (std::vector<KeyStroke>{up(Key::V), up(Key::Control)}));
  EXPECT_EQ(releases_for(std::vector<KeyStroke>{ch_down('a'), ch_up('a'), ch_down('b')}),
            (std::vector<KeyStroke>{ch_up('b')}));
}

}  // namespace
}  // namespace mu::insert
