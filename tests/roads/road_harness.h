#pragma once
// The road harness: a private desktop (HOME and the XDG folders, a PulseAudio
// server with a virtual microphone, Xvfb, a session bus, an unlocked keyring)
// and the program started on it as a user starts it. Every process it starts
// is stopped by its own process id.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mu/audio/testing/pulse_server.h"
#include "mu/core/settings.h"
#include "mu/hotkey/testing/x_windows.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "mu/insert/testing/desktop_session.h"

namespace murmel::roads {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process whose standard output and errors go to files in out_dir
// (<name>.out, <name>.err); its standard input gets `input` and then its end,
// or is /dev/null.
class RoadProcess {
 public:
  // env: variables to set (a value) or to remove (none) for this process only.
  static std::expected<std::unique_ptr<RoadProcess>, std::string> start(
      const std::vector<std::string>& argv, const fs::path& out_dir, const std::string& name,
      const std::map<std::string, std::optional<std::string>>& env = {},
      const std::optional<std::string>& input = std::nullopt);
  ~RoadProcess();
  RoadProcess(const RoadProcess&) = delete;
  RoadProcess& operator=(const RoadProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status once it has ended by `wait`; -1 for a signal; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds wait);
  bool running();
  // SIGTERM, then SIGKILL after `grace`; its exit status as wait_exit gives it.
  std::optional<int> stop(std::chrono::milliseconds grace = 30s);
  std::string out() const;
  std::string err() const;
  const fs::path& err_path() const { return err_; }

 private:
  RoadProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// One X toplevel window as the X server lists it.
using XWindow = mu::hotkey::testing::TopWindow;

// One element of a program's accessible tree, its pages' elements included
// (what a screen reader sees).
struct PageElement {
  std::string role;  // AT-SPI role name: "push button", "switch", "check box", ...
  std::string name;
  std::string text;  // its own text content, for elements that carry one
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool checked = false;
  bool showing = false;
  bool focused = false;
};

// The road model as the build wrote it, the file whose size and digest the
// road build's catalogue holds.
fs::path road_model_path();

// The private desktop. start() sets the process's environment (HOME, XDG_*,
// PULSE_*, DISPLAY, DBUS_SESSION_BUS_ADDRESS), so programs started later use it.
class RoadDesktop {
 public:
  static std::expected<std::unique_ptr<RoadDesktop>, std::string> start();
  ~RoadDesktop();
  // Stops every server now, in reverse order of their start; runs once.
  void shutdown();

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path documents_dir() const { return home() / "Documents"; }
  // $XDG_DATA_HOME/Murmel and what lies in it.
  fs::path data_dir() const { return root_ / "home/.local/share/Murmel"; }
  fs::path db_path() const { return data_dir() / "murmel.db"; }
  fs::path models_dir() const { return data_dir() / "models"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }
  // Today's log file (UTC day).
  fs::path log_path() const;
  // Its last `lines` lines.
  std::string log_tail(std::size_t lines = 40) const;
  const std::string& display() const { return xvfb_->display(); }

  // The road model in its folder and settings that choose it, as the user
  // leaves them after downloading it and finishing the onboarding.
  std::expected<void, std::string> install_model();
  std::expected<void, std::string> write_settings(const mu::core::Settings& settings);
  static mu::core::Settings road_settings();

  // The X server's toplevel windows.
  std::vector<XWindow> windows() const;
  // The first viewable toplevel titled `title` (of `pid` when given) by the deadline.
  std::optional<XWindow> wait_window(const std::string& title, std::chrono::milliseconds wait, pid_t pid = 0) const;
  // Waits until no viewable window is titled `title`.
  bool wait_window_gone(const std::string& title, std::chrono::milliseconds wait) const;

  // Input through XTest: a pointer click at screen coordinates, text typed
  // into the focused window, one key by its X keysym name ("Return", "Tab").
  bool click(int x, int y) const;
  // Moves the pointer there, as a user's hover.
  bool point_at(int x, int y) const;
  bool type_text(const std::string& text) const;
  bool key(const std::string& keysym) const;
  // Finds, by the deadline, a showing element of the program `pid` (or of a
  // process it started, its web pages) named `name` (and of `role` when not
  // empty), read through the accessibility bus.
  std::optional<PageElement> find_element(pid_t pid, const std::string& name, const std::string& role = "",
                                          std::chrono::milliseconds wait = 30s) const;
  // Finds, by the deadline, a showing element of the program `pid` whose text
  // or name holds `part`.
  std::optional<PageElement> find_text(pid_t pid, const std::string& part, std::chrono::milliseconds wait = 30s) const;
  // The element of the program `pid` that holds the keyboard focus, as the
  // accessibility bus reports it, once there is one by the deadline.
  std::optional<PageElement> focused_element(pid_t pid, std::chrono::milliseconds wait = 30s) const;
  // Clicks the element's centre with the pointer.
  bool click_element(const PageElement& element) const;
  // The tree as text, one element a line; for failure reports.
  std::string page_dump(pid_t pid) const;
  // The window's image as PNG.
  std::expected<void, std::string> screenshot(unsigned long window, const fs::path& png) const;

  // The GTK window with a text field ("plain") and a password entry
  // ("password"), the focused application of the roads.
  std::expected<std::unique_ptr<mu::insert::testing::TestWindow>, std::string> start_test_window(
      const std::string& title = "road window") const;

 private:
  RoadDesktop() = default;
  fs::path root_;
  std::unique_ptr<mu::audio::testing::PulseServer> pulse_;
  std::unique_ptr<mu::hotkey::testing::XvfbServer> xvfb_;
  std::unique_ptr<mu::insert::testing::SessionBus> bus_;
  std::unique_ptr<RoadProcess> keyring_;
};

// Rows of a read-only query of the program's database; text of each column
// ("NULL" for null). Fails when the database cannot be opened or read.
std::expected<std::vector<std::vector<std::string>>, std::string> query_db(const fs::path& db, const std::string& sql);

// Polls `done` until it holds or the time is up; whether it held.
bool wait_until(std::chrono::milliseconds wait, const std::function<bool()>& done);

// The executable under test: the program with the road catalogue compiled in.
std::string program_path();

// The fixture: a fresh desktop per test, and the program started on it.
// A failing road reports the step it was at, the program's standard error and
// the log tail.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Names the step that follows, for the failure report.
  void step(const std::string& name);
  // The step every road starts with: the road model in its folder and the
  // settings a user leaves after the onboarding. Fails the test otherwise.
  void install_model_and_settings();
  // Starts the program (args after the program's path).
  std::expected<std::unique_ptr<RoadProcess>, std::string> launch(
      const std::vector<std::string>& args = {}, const std::map<std::string, std::optional<std::string>>& env = {});
  // Launches and waits for the main window to be shown.
  std::unique_ptr<RoadProcess> launch_shown(const std::vector<std::string>& args = {},
                                            const std::map<std::string, std::optional<std::string>>& env = {});
  // The report of a failure: step, standard error of the last launch, log tail.
  std::string report() const;

  std::unique_ptr<RoadDesktop> desktop;
  std::string current_step = "set-up";
  fs::path last_err;
  int launches = 0;
};

inline constexpr const char* kMainTitle = "Murmel";
inline constexpr const char* kBadgeTitle = "Murmel recording";
inline constexpr const char* kOverlayTitle = "Murmel status";

}  // namespace murmel::roads
