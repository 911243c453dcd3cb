// One dictation as a user makes it: the shortcut held on the keyboard, a
// phrase spoken into the microphone, the text in the focused application.

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "road_harness.h"
#include "road_screen.h"
#include "road_speech.h"

namespace murmel::roads {
namespace {

using mu::hotkey::testing::UserKeyboard;

class DictationRoad : public RoadTest {
 protected:
  // The program with the road model and `settings`, its main page on
  // "History", and the user's keyboard, ready for the shortcut.
  void start_program(const mu::core::Settings& settings = RoadDesktop::road_settings()) {
    install_model_and_settings();
    if (HasFatalFailure()) return;
    auto written = desktop->write_settings(settings);
    ASSERT_TRUE(written) << written.error();
    step("speak the phrase into a file");
    auto spoken = make_phrase(desktop->root(), "phrase", "Please write a short note to the team.", 3s);
    ASSERT_TRUE(spoken) << spoken.error();
    phrase = *spoken;
    step("start the program");
    // The focus probe's debug records land in the log tail of a failure report.
    program = launch_shown({}, {{"MURMEL_LOG", "info,mu_insert=debug"}});
    ASSERT_TRUE(program);
    step("open the history page");
    auto history = desktop->find_element(program->pid(), "History", "push button", 60s);
    ASSERT_TRUE(history) << desktop->page_dump(program->pid());
    ASSERT_TRUE(desktop->click_element(*history));
    ASSERT_TRUE(desktop->find_element(program->pid(), "History", "heading", 20s)) << desktop->page_dump(program->pid());
    auto kb = UserKeyboard::open();
    ASSERT_TRUE(kb) << kb.error();
    keyboard = std::move(*kb);
  }

  // The program, and the GTK window focused on `entry`.
  void start(const std::string& entry) {
    start_program();
    if (HasFatalFailure()) return;
    step("open the focused application");
    auto w = desktop->start_test_window();
    ASSERT_TRUE(w) << w.error();
    window = std::move(*w);
    ASSERT_TRUE(window->focus(entry));
    // As a screen reader would see it, which is where the program looks.
    auto focused = desktop->focused_element(window->pid(), 20s);
    ASSERT_TRUE(focused) << "the accessibility bus never showed a focused element of the window";
    EXPECT_EQ(focused->role, entry == "password" ? "password text" : "text");
  }

  // The text of the first history row, once there is one.
  std::string first_history_text() {
    std::string written;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (written.empty() && std::chrono::steady_clock::now() < until) {
      auto rows = query_db(desktop->db_path(), "SELECT text FROM history ORDER BY id");
      if (rows && !rows->empty()) written = rows->front().front();
      if (written.empty()) std::this_thread::sleep_for(100ms);
    }
    return written;
  }

  // Everything that talks to the X server goes before the server does.
  void TearDown() override {
    keyboard.reset();
    window.reset();
    terminal.reset();
    if (program) program->stop();
    RoadTest::TearDown();
  }

  // The number of history rows; a database that cannot be read fails the
  // test and counts as none of the numbers a test expects.
  std::size_t history_rows() {
    auto rows = query_db(desktop->db_path(), "SELECT count(*) FROM history");
    if (!rows || rows->size() != 1 || rows->front().size() != 1) {
      ADD_FAILURE() << "cannot count the history rows: " << (rows ? "no single count" : rows.error());
      return std::numeric_limits<std::size_t>::max();
    }
    return std::stoul(rows->front().front());
  }

  Phrase phrase;
  std::unique_ptr<RoadProcess> program;
  std::unique_ptr<mu::insert::testing::TestWindow> window;
  std::unique_ptr<RoadProcess> terminal;
  std::unique_ptr<UserKeyboard> keyboard;
};

TEST_F(DictationRoad, TheSpokenTextLandsInTheFieldAndTheHistory) {
  start("plain");
  ASSERT_FALSE(HasFailure());
  MapWatch overlay(*desktop, kOverlayTitle);

  step("hold the shortcut and speak");
  auto held = hold_and_speak(*keyboard, "mic_feed", phrase);
  ASSERT_TRUE(held) << held.error();

  step("a history row holds the text");
  const std::string written = first_history_text();
  ASSERT_FALSE(written.empty()) << "no history row";
  EXPECT_EQ(history_rows(), 1u);

  step("the same text is in the field");
  EXPECT_EQ(window->wait_text("plain", written, 20s), written);
  const auto landed_at = std::chrono::steady_clock::now();

  step("the overlay showed while recording and hid after the result");
  const auto shown = overlay.first_change(true, held->pressed);
  ASSERT_TRUE(shown) << overlay.describe(held->pressed);
  EXPECT_LT(*shown, held->released) << overlay.describe(held->pressed);
  std::optional<SteadyTime> hidden;
  const auto wait_hidden = std::chrono::steady_clock::now() + 15s;
  while (!(hidden = overlay.first_change(false, held->released)) && std::chrono::steady_clock::now() < wait_hidden) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(hidden) << overlay.describe(held->pressed);
  // Hidden 900 ms after the dictation ended, which was after the release; the
  // upper bound allows for the polls and a loaded machine.
  EXPECT_GE(*hidden - held->released, 900ms) << overlay.describe(held->pressed);
  EXPECT_LE(*hidden - landed_at, 6s) << overlay.describe(held->pressed);

  step("the main page reports the dictation");
  auto latest = desktop->find_text(program->pid(), "Latest: Wrote ", 20s);
  ASSERT_TRUE(latest) << desktop->page_dump(program->pid());
  EXPECT_NE(latest->text.find(" characters in "), std::string::npos) << latest->text;
  EXPECT_TRUE(desktop->find_text(program->pid(), written, 20s)) << desktop->page_dump(program->pid());
}

TEST_F(DictationRoad, APasswordFieldRefusesTheText) {
  start("password");
  ASSERT_FALSE(HasFailure());

  step("hold the shortcut and speak");
  auto held = hold_and_speak(*keyboard, "mic_feed", phrase);
  ASSERT_TRUE(held) << held.error();

  step("the page says the field refused the text");
  auto refused = desktop->find_text(program->pid(), "Latest: ", 60s);
  ASSERT_TRUE(refused) << desktop->page_dump(program->pid());
  EXPECT_EQ(refused->text, "Latest: password fields are never filled");

  step("nothing reached the field and no history row was written");
  // A paste would have landed before the page heard of the dictation; this
  // reads what the window reported meanwhile.
  window->wait_text("password", "never typed", 1s);
  EXPECT_EQ(window->text("password"), "");
  EXPECT_EQ(window->text("plain"), "");
  EXPECT_EQ(history_rows(), 0u);
}

// How the user works the shortcut and the keyboard while the text is typed
// into a terminal.
struct TerminalCase {
  const char* name;
  // Toggle mode: pressed once to start and once to stop, the stopping press
  // held this long; hold mode when zero.
  std::chrono::milliseconds stop_press{0};
  // A second layout ("us,ru") switched to after the program started.
  bool second_layout = false;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalRoad : public DictationRoad, public testing::WithParamInterface<TerminalCase> {
 protected:
  // A terminal whose shell reads one line into `line`, focused.
  void open_terminal(const fs::path& line) {
    step("open a terminal whose shell reads one line");
    const std::string script = "IFS= read -r line; printf %s \"$line\" > '" + line.string() + ".part' && mv '" +
                               line.string() + ".part' '" + line.string() + "'";
    auto xterm = RoadProcess::start({"xterm", "-e", "sh", "-c", script}, desktop->root(), "xterm",
                                    {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(xterm) << xterm.error();
    terminal = std::move(*xterm);
    const auto shown = mu::insert::testing::window_of(terminal->pid());
    ASSERT_TRUE(shown) << "xterm did not show";
    ASSERT_TRUE(mu::insert::testing::focus_window(*shown));
  }

  // Switches the keyboard to the layouts us and ru and then, with the
  // group-switch key as a user does, to ru.
  void switch_to_second_layout() {
    step("switch the keyboard to its second layout");
    auto layouts = mu::insert::testing::set_keyboard_layout({"-layout", "us,ru", "-option", "grp:caps_toggle"});
    ASSERT_TRUE(layouts) << layouts.error();
    // A connection opened before the change would look keys up in the old map.
    auto kb = UserKeyboard::open();
    ASSERT_TRUE(kb) << kb.error();
    keyboard = std::move(*kb);
    constexpr std::uint32_t kNextGroup = 0xfe08;
    keyboard->key(kNextGroup, true);
    keyboard->key(kNextGroup, false);
    ASSERT_EQ(mu::insert::testing::active_layout_group(), 1);
  }

  // The shortcut pressed once, the phrase, and the shortcut pressed again and
  // held `stop_press` before it is let go.
  void toggle_and_speak(std::chrono::milliseconds stop_press) {
    const auto press = [&](bool down) {
      keyboard->key(down ? kControlL : kSuperL, down);
      keyboard->key(down ? kSuperL : kControlL, down);
    };
    // The pauses are the user's: a short press, then a moment before speaking
    // (the capture hears nothing just after the key), and one after.
    press(true);
    std::this_thread::sleep_for(100ms);
    press(false);
    std::this_thread::sleep_for(300ms);
    auto player = play_into("mic_feed", phrase);
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(wait_player(*player, phrase.length + 20s)) << "the phrase did not play to its end";
    std::this_thread::sleep_for(300ms);
    press(true);
    std::this_thread::sleep_for(stop_press);
    press(false);
  }
};

TEST_P(TerminalRoad, TheSpokenTextIsTypedIntoATerminal) {
  const TerminalCase& c = GetParam();
  mu::core::Settings settings = RoadDesktop::road_settings();
  if (c.stop_press > 0ms) settings.hotkey_mode = mu::core::HotkeyMode::Toggle;
  start_program(settings);
  ASSERT_FALSE(HasFailure());
  if (c.second_layout) switch_to_second_layout();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path line = desktop->root() / "terminal-line";
  open_terminal(line);
  ASSERT_FALSE(HasFatalFailure());

  step("dictate");
  if (c.stop_press > 0ms) {
    toggle_and_speak(c.stop_press);
    ASSERT_FALSE(HasFatalFailure());
  } else {
    auto held = hold_and_speak(*keyboard, "mic_feed", phrase);
    ASSERT_TRUE(held) << held.error();
  }

  step("a history row holds the text, and the log says it was typed");
  const std::string written = first_history_text();
  ASSERT_FALSE(written.empty()) << "no history row";
  ASSERT_TRUE(wait_until(20s, [&] { return desktop->log_tail(200).find("dictation finished") != std::string::npos; }));
  const std::string log = desktop->log_tail(200);
  EXPECT_NE(log.find("Typed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pasted"), std::string::npos) << log;

  step("the terminal's shell read the same text");
  ASSERT_TRUE(desktop->key("Return"));
  ASSERT_TRUE(wait_until(20s, [&] { return fs::exists(line); })) << "the shell never read a line";
  std::ifstream in(line, std::ios::binary);
  const std::string read_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read_line, written);
}

INSTANTIATE_TEST_SUITE_P(Roads, TerminalRoad,
                         testing::Values(TerminalCase{"HeldShortcut"},
                                         // An unhurried stopping press: the text is ready while it is held.
                                         TerminalCase{"ToggleWithTheStopPressHeld", 800ms},
                                         TerminalCase{"SecondLayoutActive", 0ms, true}),
                         [](const testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace murmel::roads
