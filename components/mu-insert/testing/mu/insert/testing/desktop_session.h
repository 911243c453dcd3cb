#pragma once
// Pieces of a private desktop for tests of the X11 realization: a folder set
// as HOME and the XDG folders, a session bus (dbus-run-session) for AT-SPI,
// programs run with pipes, and the GTK test window.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mu/core/testing/process.h"
#include "mu/hotkey/testing/xvfb_server.h"

namespace mu::insert::testing {

// Points HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR (mode 700) into `dir`, and keeps GTK away from dconf.
void use_private_home(const std::filesystem::path& dir);

// Whether a program is on the PATH.
using core::testing::on_path;

// A program started with pipes on its standard input and output, stopped by
// its process id when the object goes.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> start(const std::vector<std::string>& argv,
                                                                  bool pipe_stdin = true);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line break, or none by the deadline or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  bool write_line(const std::string& line);
  // Everything it writes until it closes its output.
  std::string read_all(std::chrono::milliseconds wait);
  // Ends the program: SIGTERM, then SIGKILL after a second.
  void stop();
  // Whether it has ended by itself (reaped then).
  bool ended();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// A test that changes what the process keeps for good (the accessibility
// library's set-up) runs again alone in a child process: this program with a
// filter for the current test and a marker file named in its environment.
// Whether this process is such a child.
bool in_child_test();
// Called by the child as its test ends: writes the marker.
void child_test_ended();
// Runs the current test in a child; empty when it passed there and reached
// its end (a filter that matched nothing leaves no marker), else why not,
// with what it wrote.
std::string run_test_in_child();

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv);
// The standard output of a program run to its end.
std::string output_of(const std::vector<std::string>& argv);

// What the clipboard offers as text, or under `target`, read with xclip.
std::string clipboard_now(const std::string& target = {});
// Another client's copy, served by xclip (its file written into `dir`) until
// something else takes the clipboard; null when the clipboard did not show it.
std::unique_ptr<Child> copy_with_xclip(const std::filesystem::path& dir, const std::string& text);

// Gives a window the X input focus (xdotool, which waits until it has it).
std::expected<void, std::string> focus_window(unsigned long xid);
// The visible window that process `pid` shows (its _NET_WM_PID), waiting up to
// 20 s for it; none when it did not show.
std::optional<unsigned long> window_of(pid_t pid);

// The keyboard layout from now on, as setxkbmap sets it with these arguments
// (for example {"-layout", "us,ru"}); none leave it as it is.
std::expected<void, std::string> set_keyboard_layout(const std::vector<std::string>& setxkbmap_args);
// The user's layout switch: the group (0 the first) is active from now on.
std::expected<void, std::string> switch_layout_group(int group);
// Whether Caps Lock is locked now, as the server's core keyboard has it.
bool caps_lock_locked();
// The active layout group (0 the first); none when the server cannot be asked.
std::optional<int> active_layout_group();

// A private session bus from dbus-run-session, its address set as
// DBUS_SESSION_BUS_ADDRESS for this process and what it starts.
class SessionBus {
 public:
  static std::expected<std::unique_ptr<SessionBus>, std::string> start();
  ~SessionBus();

 private:
  SessionBus() = default;
  std::unique_ptr<Child> runner_;  // dbus-run-session
  pid_t holder_ = -1;              // the program it runs, whose end ends the bus
};

// A session bus listening at `socket` (dbus-daemon, its services the
// session's), found there by programs that look in $XDG_RUNTIME_DIR/bus when
// that is its path; it ends with the returned child.
std::expected<std::unique_ptr<Child>, std::string> start_session_bus_at(const std::filesystem::path& socket);

// The servers of a private desktop: an X server, which DISPLAY then names,
// and a session bus when asked for; the environment's own session bus is
// never used. The bus goes first when the record does.
struct DesktopServers {
  std::unique_ptr<hotkey::testing::XvfbServer> x;
  std::unique_ptr<SessionBus> bus;
};
std::expected<DesktopServers, std::string> start_desktop_servers(bool session_bus);

// The GTK test window (its program's path given), shown on $DISPLAY.
class TestWindow {
 public:
  static std::expected<std::unique_ptr<TestWindow>, std::string> start(const std::string& program,
                                                                       const std::string& title = "insert test");
  unsigned long xid() const { return xid_; }
  pid_t pid() const { return child_->pid(); }
  // Gives the entry the keyboard focus and the window the X input focus.
  std::expected<void, std::string> focus(const std::string& entry);
  // Waits until the entry holds `text`; what it last held.
  std::string wait_text(const std::string& entry, const std::string& text,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Waits for the entry's next change, returning as it is read; what the
  // entry then holds, or none when it did not change within `wait`.
  std::optional<std::string> next_text(const std::string& entry, std::chrono::milliseconds wait);
  std::string text(const std::string& entry) const;

 private:
  TestWindow() = default;
  void take(const std::string& line);
  std::unique_ptr<Child> child_;
  unsigned long xid_ = 0;
  std::map<std::string, std::string> texts_;
};

}  // namespace mu::insert::testing
