// Dictation into real terminals on a private X server: each runs a shell
// `read` that writes the line it got to a file. Terminals take Ctrl+V as a
// control character, so the text must be typed, the clipboard left alone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux_parts.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/hotkey/testing/x_keyboard.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "mu/insert/inserter.h"
#include "mu/insert/testing/desktop_session.h"
#include "terminal_windows.h"

#include <X11/keysym.h>

namespace mu::insert {
namespace {

using namespace std::chrono_literals;
using core::InsertOutcome;
using Clock = std::chrono::steady_clock;

TEST(TerminalWindows, KnownByClassOrExecutable) {
  struct Case {
    const char* instance;
    const char* class_name;
    const char* executable;
    bool terminal;
  };
  const Case cases[] = {
      {"xterm", "XTerm", "/usr/bin/xterm", true},
      {"urxvt", "URxvt", "", true},
      {"gnome-terminal-server", "Gnome-terminal", "", true},
      {"", "", "/usr/bin/kitty", true},                      // no WM_CLASS
      {"notes", "Notes", "/usr/bin/xterm", true},            // started under another class
      {"notes", "Notes", "/usr/bin/xterm (deleted)", true},  // replaced by an upgrade
      {"mousepad", "Mousepad", "/usr/bin/mousepad", false},
      {"Navigator", "firefox-esr", "/usr/lib/firefox-esr/firefox-esr", false},
      {"xterm-notes", "", "/opt/xterm/bin/notes", false},  // names match whole
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11::known_terminal(c.instance, c.class_name, c.executable), c.terminal)
        << c.instance << " " << c.class_name << " " << c.executable;
  }
}

// Each tool by its path, or on the PATH.
bool installed(std::initializer_list<std::string> tools) {
  for (const std::string& t : tools) {
    if (t.starts_with('/') ? access(t.c_str(), X_OK) != 0 : !testing::on_path(t)) return false;
  }
  return hotkey::testing::XvfbServer::available();
}

std::optional<std::string> file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The user ends the line in the terminal: a dictated line break reaches it
// as a space.
bool press_return() { return testing::run({"xdotool", "key", "Return"}) == 0; }

// A terminal on a private desktop, its shell waiting in `read`.
struct TerminalDesktop {
  core::testing::TempDir dir{"mu-insert-terminal"};
  testing::DesktopServers servers;
  std::unique_ptr<testing::Child> terminal;
  unsigned long window = 0;

  // `launcher`: the terminal's command line up to the command it runs.
  TerminalDesktop(const std::vector<std::string>& launcher, bool accessibility) {
    testing::use_private_home(dir.path());
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    auto started = testing::start_desktop_servers(accessibility);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    servers = std::move(*started);
    const std::string script = "touch '" + ready_file().string() + "'; IFS= read -r line; printf %s \"$line\" > '" +
                               (dir.path() / "line.part").string() + "' && mv '" +
                               (dir.path() / "line.part").string() + "' '" + line_file().string() + "'";
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {"sh", "-c", script});
    auto child = testing::Child::start(argv, false);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    terminal = std::move(*child);
    const auto shown = testing::window_of(terminal->pid());
    if (!shown) {
      ADD_FAILURE() << "the terminal did not show";
      return;
    }
    window = *shown;
    const auto deadline = Clock::now() + 20s;
    while (!std::filesystem::exists(ready_file()) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(ready_file())) ADD_FAILURE() << "the terminal's shell did not start";
  }
  ~TerminalDesktop() {
    terminal.reset();  // before the bus and the display it uses
  }
  bool ready() const { return window != 0 && std::filesystem::exists(ready_file()); }
  std::filesystem::path ready_file() const { return dir.path() / "ready"; }
  std::filesystem::path line_file() const { return dir.path() / "line"; }

  // The line the shell read, once it has written it.
  std::optional<std::string> line(std::chrono::milliseconds wait = 10s) const {
    const auto deadline = Clock::now() + wait;
    while (!std::filesystem::exists(line_file()) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return file_text(line_file());
  }
};

struct Terminal {
  const char* name;
  std::vector<std::string> launcher;
  const char* program;  // what must be installed
  bool accessibility;   // with AT-SPI on a session bus
};

void PrintTo(const Terminal& t, std::ostream* out) { *out << t.name; }

class IntoATerminal : public ::testing::TestWithParam<Terminal> {};

TEST_P(IntoATerminal, TextIsTypedWholeAndTheClipboardKeepsItsCopy) {
  const Terminal& t = GetParam();
  if (!installed({t.program, "xdotool", "xclip", "dbus-run-session"})) {
    MU_SKIP_UNLESS_CI("a tool of the terminal tests is missing");
  }
  TerminalDesktop desk(t.launcher, t.accessibility);
  ASSERT_TRUE(desk.ready());
  auto copy = testing::copy_with_xclip(desk.dir.path(), "what the user copied");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(testing::focus_window(desk.window));

  if (t.accessibility) {
    // The terminal registers with the accessibility bus on its own time; until
    // then its window is all there is to go by. The probe goes before the
    // inserter's own: the library takes one thread at a time.
    FocusProbeThread probe(x11::make_atspi_reader);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !probe.probe(2s).value_or(FocusInfo{}).terminal) {
      std::this_thread::sleep_for(100ms);
    }
  }
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value()) << inserter.error().display();
  core::testing::LogCapture logs;
  const std::string text = "Grüße aus Köln, ÿ£ 中文字 😀🎉 \"$HOME\" ~end";
  EXPECT_EQ((*inserter)->insert(text), InsertOutcome::typed());
  ASSERT_TRUE(press_return());
  EXPECT_EQ(desk.line(), text);
  EXPECT_EQ(testing::clipboard_now(), "what the user copied");
  EXPECT_FALSE(copy->ended());  // it never lost the clipboard
  EXPECT_TRUE(logs.find("paste failed, typing instead", kLogTarget).empty());
}

// A terminal held up elsewhere handles its keys late and reads each key's
// symbol only then, so a spare key given its next symbol too soon would type
// that one instead. The text holds more symbols off the keyboard's first
// level than the private server has spare keys.
TEST(IntoAStalledTerminal, EveryKeyTypesItsOwnSymbolWhenSpareKeysAreReused) {
  if (!installed({"urxvt", "xdotool", "xclip", "dbus-run-session"})) {
    MU_SKIP_UNLESS_CI("a tool of the terminal tests is missing");
  }
  TerminalDesktop desk({"urxvt", "-e"}, false);
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(testing::focus_window(desk.window));
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value()) << inserter.error().display();
  const std::string text = "Grüße aus Köln, ÿ£ 中文字 😀🎉 \"$HOME\" ~end, 日本語の文章と한국어 ΑΒΓ";
  const pid_t terminal = desk.terminal->pid();
  ASSERT_EQ(kill(terminal, SIGSTOP), 0);
  std::thread resume([terminal] {
    std::this_thread::sleep_for(1s);
    kill(terminal, SIGCONT);
  });
  EXPECT_EQ((*inserter)->insert(text), InsertOutcome::typed());
  ASSERT_TRUE(press_return());
  resume.join();
  EXPECT_EQ(desk.line(), text);
}

// How the user left the keyboard when the text is typed: its layout, set up
// after the inserter was made, the group switched to after a first
// dictation, Caps Lock, and the dictation shortcut still held, as in the mode
// where the shortcut starts and stops a dictation.
struct KeyboardAsLeft {
  const char* name;
  std::vector<std::string> layout;  // setxkbmap's arguments; none: the server's own us
  std::string before;               // dictated before the group is switched
  int group;
  bool caps_lock;             // locked by the user before the typing
  bool holding_the_shortcut;  // Ctrl+Super, down through the whole typing
  std::string text;
  std::string line;  // what the shell reads
};

void PrintTo(const KeyboardAsLeft& k, std::ostream* out) { *out << k.name; }

class IntoATerminalWithTheKeyboardAsLeft : public ::testing::TestWithParam<KeyboardAsLeft> {};

TEST_P(IntoATerminalWithTheKeyboardAsLeft, TheShellReadsExactlyTheText) {
  const KeyboardAsLeft& k = GetParam();
  if (!installed({"xterm", "xdotool", "setxkbmap"})) MU_SKIP_UNLESS_CI("a tool of the terminal tests is missing");
  TerminalDesktop desk({"xterm", "-e"}, false);
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(testing::focus_window(desk.window));
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value()) << inserter.error().display();
  ASSERT_TRUE(testing::set_keyboard_layout(k.layout));
  if (!k.before.empty()) {
    EXPECT_EQ((*inserter)->insert(k.before), InsertOutcome::typed());
  }
  ASSERT_TRUE(testing::switch_layout_group(k.group));
  auto user = hotkey::testing::UserKeyboard::open();
  ASSERT_TRUE(user.has_value()) << user.error();
  if (k.caps_lock) {
    (*user)->key(XK_Caps_Lock, true);
    (*user)->key(XK_Caps_Lock, false);
    ASSERT_TRUE(testing::caps_lock_locked());
  }
  const std::uint32_t shortcut[] = {XK_Control_L, XK_Super_L};
  if (k.holding_the_shortcut) {
    for (std::uint32_t key : shortcut) (*user)->key(key, true);
  }
  EXPECT_EQ((*inserter)->insert(k.text), InsertOutcome::typed());
  if (k.holding_the_shortcut) {
    for (std::uint32_t key : shortcut) (*user)->key(key, false);
  }
  // The user's Caps Lock is as they left it.
  EXPECT_EQ(testing::caps_lock_locked(), k.caps_lock);
  ASSERT_TRUE(press_return());
  EXPECT_EQ(desk.line(), k.line);
}

INSTANTIATE_TEST_SUITE_P(
    X11, IntoATerminalWithTheKeyboardAsLeft,
    ::testing::Values(
        KeyboardAsLeft{"shortcut_held", {}, "", 0, false, true, "echo Hello, World! 1+1=2", "echo Hello, World! 1+1=2"},
        KeyboardAsLeft{"line_breaks_and_tab", {}, "", 0, false, false, "echo one\necho two\r\n\tthree",
                       "echo one echo two  three"},
        // Every Latin letter is off the active group: each goes on a spare key.
        KeyboardAsLeft{"russian_group_of_us_ru", {"-layout", "us,ru"}, "", 1, false, false, "echo Hello, World! ~/x Grüße",
                       "echo Hello, World! ~/x Grüße"},
        KeyboardAsLeft{"russian_group_of_us_ru_shortcut_held", {"-layout", "us,ru"}, "", 1, false, true, "echo Privet, mir",
                       "echo Privet, mir"},
        // The first dictation leaves ü on a spare key; the second needs more
        // symbols than there are spare keys, so that key gets another before ü
        // comes again.
        KeyboardAsLeft{"russian_group_after_symbols_left_on_spare_keys", {"-layout", "us,ru"}, "ü", 1, false, false,
                       "一二三四五六七八九十百千万上下左右大小月日年木林森ü ok", "ü一二三四五六七八九十百千万上下左右大小月日年木林森ü ok"},
        // y and z change places; the umlauts and ß have keys; ^ and ` are dead keys there.
        KeyboardAsLeft{"german", {"-layout", "de"}, "", 0, false, false, "Zürich yz YZ ÄÖÜ äöü ß ^ ` @ {}",
                       "Zürich yz YZ ÄÖÜ äöü ß ^ ` @ {}"},
        // Clients apply Caps Lock to every key's symbol, those on spare keys
        // (ü, and the Latin letters in the Russian group) too.
        KeyboardAsLeft{"caps_lock", {}, "", 0, true, false, "echo Hello World ü Ü 1+1=2, a-z?",
                       "echo Hello World ü Ü 1+1=2, a-z?"},
        KeyboardAsLeft{"caps_lock_russian_group_of_us_ru_shortcut_held", {"-layout", "us,ru"}, "", 1, true, true,
                       "echo Hello World ü Ü 1+1=2", "echo Hello World ü Ü 1+1=2"}),
    [](const ::testing::TestParamInfo<KeyboardAsLeft>& info) { return std::string(info.param.name); });

TEST(TerminalWindows, KnownToEveryProbeWhenTheAccessibilityBusCannotBeReached) {
  if (!installed({"xterm", "xdotool"})) MU_SKIP_UNLESS_CI("a tool of the terminal tests is missing");
  // The library's set-up stays with the process: the case runs alone in a child.
  if (!testing::in_child_test()) {
    EXPECT_EQ(testing::run_test_in_child(), "");
    return;
  }
  TerminalDesktop desk({"xterm", "-e"}, false);
  ASSERT_TRUE(desk.ready());
  ASSERT_TRUE(testing::focus_window(desk.window));
  // A session bus is named but nobody answers there.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (desk.dir.path() / "no-bus").string()).c_str(), 1);
  // The second probe thread, like the first, must not take the failed set-up
  // for a working one (the library then ends the process).
  for (int i = 0; i < 2; ++i) {
    FocusProbeThread probe(x11::make_atspi_reader);
    const auto got = probe.probe(5s);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_TRUE(got->terminal) << i;
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  testing::child_test_ended();
}

INSTANTIATE_TEST_SUITE_P(
    X11, IntoATerminal,
    ::testing::Values(Terminal{"xterm", {"xterm", "-e"}, "xterm", false},
                      // Neither name in WM_CLASS is known: the executable is.
                      Terminal{"xterm_as_notes", {"xterm", "-name", "notes", "-class", "Notes", "-e"}, "xterm", false},
                      Terminal{"urxvt", {"urxvt", "-e"}, "urxvt", true},
                      // Unknown by its window, a terminal by its AT-SPI role.
                      Terminal{"vte", {"/usr/bin/python3", MU_VTE_TERMINAL}, "/usr/bin/python3", true}),
    [](const ::testing::TestParamInfo<Terminal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mu::insert
