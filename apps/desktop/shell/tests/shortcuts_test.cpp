/*
 * Checks how configured shortcut texts become registered key combinations, and what a press then
 * does to the windows and the dictation engine. The fixture's set_up leaves a state with the
 * default shortcuts registered, so a test can fire a combination straight away or register another
 * set over it. Results are read from the fake backend's list, the problem texts in the state, the
 * desktop's emitted events and the captured log. The meeting tests also involve other threads, so
 * they wait on a deadline or a promise before they look at the outcome.
 */
#include "murmel/shortcuts.h"

#include <future>

#include "mu/core/testing/log_capture.h"
#include "shell_fixture.h"

namespace murmel {
namespace {

using mu::core::testing::LogCapture;
using testing::ShellFixture;

// Builds a combination from its bits and key without going through the text parser, so the
// expected values do not depend on the code under test.
Shortcut sc(std::uint8_t modifiers, std::string key) { return Shortcut{modifiers, std::move(key)}; }
constexpr std::uint8_t kCtrlAlt = Shortcut::Control | Shortcut::Alt;

// Modifier names are matched in any case and become Control or Super, while other pieces keep
// their spelling: "ctrl+alt+m" gives "Control+alt+m". The empty piece in "Ctrl++M" is kept, not
// dropped.
TEST(TranslateKeyNamesTest, RenamesModifiersAndTrimsPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Alt+M", "Control+Alt+M"},   {"Ctrl + Alt + M", "Control+Alt+M"}, {"ctrl+alt+m", "Control+alt+m"},
      {"Win+Shift+1", "Super+Shift+1"},  {"META+x", "Super+x"},              {"cmd+F5", "Super+F5"},
      {"Ctrl+Space", "Control+Space"},   {"", ""},                            {"Ctrl++M", "Control++M"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(translate_key_names(in), want) << in;
}

// The JSON is compared as text, so the key order counts, and a missing intent has to be written as
// null instead of being left out.
TEST(PageRequestTest, CarriesThePageAndTheIntentOrNull) {
  EXPECT_EQ(page_request_json("notes", "new-note"), R"({"page":"notes","intent":"new-note"})");
  EXPECT_EQ(page_request_json("general", std::nullopt), R"({"page":"general","intent":null})");
}

class ShortcutsTest : public ShellFixture {
 protected:
  void SetUp() override {
    state = set_up();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // state without checking it again.
    ASSERT_TRUE(state);
    desktop().clear_requests();
  }
  std::shared_ptr<AppState> state;
};

TEST_F(ShortcutsTest, RegistrationTable) {
  struct Case {
    std::string name;
    // An empty string turns that shortcut off without a problem text, while a blank " " is
    // reported as unusable. Plain {} keeps the struct's defaults, which register M, N and S with
    // Ctrl+Alt.
    mu::core::Shortcuts texts;
    std::vector<Shortcut> refused;
    std::vector<Shortcut> registered;
    // In the order of the texts, and compared word for word. Duplicates are found on the parsed
    // combination, not the spelling: "Alt+Ctrl+M" collides with "Ctrl+Alt+M", and the message
    // quotes the later one.
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {sc(kCtrlAlt, "M"), sc(kCtrlAlt, "N"), sc(kCtrlAlt, "S")}, {}},
      {"all off", {"", "", ""}, {}, {}, {}},
      {"blanks and case", {"Ctrl + Alt + M", "ctrl+alt+n", ""}, {}, {sc(kCtrlAlt, "M"), sc(kCtrlAlt, "N")}, {}},
      {"same twice",
       {"Ctrl+Alt+M", "Ctrl+Alt+M", "Ctrl+Alt+S"},
       {},
       {sc(kCtrlAlt, "M"), sc(kCtrlAlt, "S")},
       {"Ctrl+Alt+M is set for two different things; give each its own shortcut."}},
      {"modifier order",
       {"Ctrl+Alt+M", "", "Alt+Ctrl+M"},
       {},
       {sc(kCtrlAlt, "M")},
       {"Alt+Ctrl+M is set for two different things; give each its own shortcut."}},
      {"unusable",
       {"Ctrl+Alt+Banana", " ", "Ctrl+Alt+S"},
       {},
       {sc(kCtrlAlt, "S")},
       {"\"Ctrl+Alt+Banana\" is not a usable shortcut (unknown key 'Banana')",
        "\" \" is not a usable shortcut (the shortcut is empty)"}},
      {"held by another program",
       {"Ctrl+Alt+M", "Ctrl+Alt+N", "Ctrl+Alt+S"},
       {sc(kCtrlAlt, "N")},
       {sc(kCtrlAlt, "M"), sc(kCtrlAlt, "S")},
       {"Ctrl+Alt+N is already used by another program. Pick a different shortcut."}},
      // Shown by the Super key's name, as the pages show it; kept as written otherwise.
      {"the Windows key",
       {"win + Alt+M", "Win+Alt+M", "Win+Banana"},
       {},
       {sc(Shortcut::Super | Shortcut::Alt, "M")},
       {"Super+Alt+M is set for two different things; give each its own shortcut.",
        "\"Super+Banana\" is not a usable shortcut (unknown key 'Banana')"}},
      // A refused registration still counts as taken for a later duplicate.
      {"refused then duplicated",
       {"Ctrl+Alt+N", "Ctrl+Alt+N", ""},
       {sc(kCtrlAlt, "N")},
       {},
       {"Ctrl+Alt+N is already used by another program. Pick a different shortcut.",
        "Ctrl+Alt+N is set for two different things; give each its own shortcut."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell per row keeps refusals, registrations and problem texts of one case out of the
    // next.
    testing::Shell shell;
    for (const auto& r : c.refused) shell.shortcuts().refuse(r);
    shell.build_configured_windows();
    ASSERT_TRUE(setup_app(shell.app, shell.paths, shell.platform(), {}));
    // Capturing starts after setup_app, so the count below covers the register_shortcuts call
    // alone.
    LogCapture logs;
    register_shortcuts(shell.app, c.texts);
    EXPECT_EQ(shell.shortcuts().registered(), c.registered);
    EXPECT_EQ(shell.app->state()->shortcut_problems.get(), c.problems);
    // Only a refusal by the backend writes this record; duplicates and unusable texts do not. In
    // "refused then duplicated" the second Ctrl+Alt+N is never offered to the backend, which gives
    // one record and not two.
    EXPECT_EQ(logs.find("cannot register a shortcut", "murmel_lib::shortcuts").size(), c.refused.size());
  }
}

TEST_F(ShortcutsTest, RegistrationReplacesTheEarlierOnes) {
  EXPECT_EQ(shortcuts().registered().size(), 3u);
  register_shortcuts(app, {"", "", ""});
  EXPECT_TRUE(shortcuts().registered().empty());
  EXPECT_TRUE(state->shortcut_problems.get().empty());
  // The list is empty at this point, so the single entry counted at the end can only be the new
  // Ctrl+Alt+M. A failed clearing is logged and does not stop the registration that follows.
  shortcuts().fail_unregister(true);
  LogCapture logs;
  register_shortcuts(app, {"Ctrl+Alt+M", "", ""});
  EXPECT_TRUE(logs.has("cannot clear the old shortcuts", "murmel_lib::shortcuts"));
  EXPECT_EQ(shortcuts().registered().size(), 1u);
}

TEST_F(ShortcutsTest, NoteAndSnippetOpenTheirPagesOnPressOnly) {
  // Hidden first, so that the visible window further down is the work of the presses.
  ASSERT_TRUE(desktop().hide_window("main"));
  // A release must emit nothing, or one keystroke would open the page twice, on the way down and
  // on the way up.
  EXPECT_TRUE(shortcuts().fire(sc(kCtrlAlt, "N"), ShortcutState::Released));
  EXPECT_TRUE(desktop().emitted().empty());
  EXPECT_TRUE(shortcuts().fire(sc(kCtrlAlt, "N"), ShortcutState::Pressed));
  EXPECT_TRUE(shortcuts().fire(sc(kCtrlAlt, "S"), ShortcutState::Pressed));
  EXPECT_TRUE(desktop().window("main")->visible);
  EXPECT_TRUE(desktop().window("main")->focused);
  using E = testing::FakeDesktop::Emitted;
  EXPECT_EQ(desktop().emitted(),
            (std::vector<E>{{"open-page", R"({"page":"notes","intent":"new-note"})", std::nullopt},
                            {"open-page", R"({"page":"snippets","intent":"new-snippet"})", std::nullopt}}));
}

TEST_F(ShortcutsTest, AFailedEmitIsLoggedAndTheWindowStaysShown) {
  desktop().refuse("emit");
  LogCapture logs;
  open_page(*app, "notes", "new-note");
  EXPECT_TRUE(logs.has("cannot open the page", "murmel_lib::shortcuts"));
  EXPECT_TRUE(desktop().window("main")->visible);
}

TEST_F(ShortcutsTest, TheMeetingToggleStartsOrStopsOffTheCallersThread) {
  LogCapture logs;
  ASSERT_TRUE(shortcuts().fire(sc(kCtrlAlt, "M"), ShortcutState::Pressed));
  // The start runs on the blocking pool; wait for its meeting row.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<mu::store::MeetingRecord> meetings;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read counts as "no meeting yet", so the loop simply tries again until the deadline.
    meetings = state->store->list_meetings().value_or(std::vector<mu::store::MeetingRecord>{});
    if (!meetings.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0].title, "Meeting");
  EXPECT_EQ(meetings[0].status, mu::store::MeetingStatus::Recording);
  EXPECT_FALSE(state->meeting_from_call.load());

  // A second start while the engine is busy is refused by the engine and logged.
  // The event bridge reports the meeting; put the state back as if it had not yet.
  while (state->session_state.get() != mu::core::SessionState::Meeting &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The toggle chooses between start and stop by session_state, so Idle makes it try a start while
  // the engine is still recording. The wait above has to come first: a late report from the bridge
  // would turn Idle back into Meeting, and the toggle would stop the meeting.
  state->session_state.set(mu::core::SessionState::Idle);
  std::promise<void> refused;
  app->blocking().spawn([&] {
    toggle_meeting(*app);
    refused.set_value();
  });
  // Waits until the toggle has returned, so its log record is there to be read and the locals the
  // task captured by reference are still alive while it runs.
  refused.get_future().get();
  const auto failed = logs.find("meeting shortcut failed", "murmel_lib::shortcuts");
  // The capture has been running since the first press, so a count of one also shows that the
  // first start logged no such failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field_text("error"),
            "invalid setting: finish the current dictation before starting a meeting");

  // With the bridge's state at Meeting, the toggle stops it.
  state->session_state.set(mu::core::SessionState::Meeting);
  toggle_meeting(*app);
  // With the engine shut down first, its worker is no longer at work on the meeting when the row
  // is read.
  state->engine.shutdown();
  auto after = state->store->list_meetings();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].status, mu::store::MeetingStatus::Done);
}

// A toggle that reaches an engine already shut down has to return and leave one record, not wait
// for a worker that no longer answers.
TEST_F(ShortcutsTest, ToggleWithTheWorkerGoneIsLogged) {
  state->engine.shutdown();
  LogCapture logs;
  toggle_meeting(*app);
  const auto failed = logs.find("meeting shortcut failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field_text("error"), "dictation engine is not running");
}

}  // namespace
}  // namespace murmel
