/*
 * Builds a private desktop for tests and drives it mostly through child processes, whose output is
 * read line by line against deadlines. The private home, the session bus address and the
 * child-test marker travel in this process's environment, which a spawned program copies as it
 * starts, so they must be set before it. The test window reports its id and the texts of its
 * entries as lines, and each line read updates a cache that the waiting and reading methods share.
 * Layout and lock state are asked of the X server over a short connection per call.
 */
#include "mu/insert/testing/desktop_session.h"

#include "mu/core/testing/process.h"
#include "mu/core/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/XKBlib.h>

extern char** environ;

namespace mu::insert::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two hex digits make one byte: "4869" gives "Hi". A lone "-" stands for empty text, so a line can
// still carry a value when there is none.
std::string unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Its presence marks a child test run; its value is the path of the file the child writes at its
// end.
constexpr const char* kChildMarker = "MU_INSERT_CHILD_TEST_MARKER";

// Looks the program up on PATH and gives it `in` and `out` as standard input and output, or
// /dev/null for a negative one. Standard error stays shared with this process. A returned pid is
// the caller's to reap.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the program keeps 0 and 1 while the O_CLOEXEC
  // originals vanish at exec.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes mutable, null-terminated strings, so the pointers go into a copy that
  // outlives the call.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

void use_private_home(const std::filesystem::path& dir) {
  const auto make = [&](const char* var, const char* sub) {
    const auto p = dir / sub;
    std::filesystem::create_directories(p);
    setenv(var, p.c_str(), 1);
  };
  make("HOME", "home");
  make("XDG_CONFIG_HOME", "home/.config");
  make("XDG_CACHE_HOME", "home/.cache");
  make("XDG_DATA_HOME", "home/.local/share");
  make("XDG_RUNTIME_DIR", "runtime");
  // The XDG specification wants this folder open to its owner alone, while create_directories
  // leaves the mode to the umask.
  chmod((dir / "runtime").c_str(), 0700);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GIO_USE_VFS", "local", 1);
  setenv("GDK_BACKEND", "x11", 1);
  // If set, this variable keeps GTK 3 from starting its AT-SPI bridge, and tests could not reach
  // the widgets through accessibility.
  unsetenv("NO_AT_BRIDGE");
}

std::expected<std::unique_ptr<Child>, std::string> Child::start(const std::vector<std::string>& argv,
                                                               bool pipe_stdin) {
  // Without an input pipe both ends stay -1, which spawn turns into /dev/null and the close calls
  // skip.
  int in[2] = {-1, -1}, out[2];
  if ((pipe_stdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) return std::unexpected("no pipe");
  const pid_t pid = spawn(argv, in[0], out[1]);
  // The child's ends must be closed here: while this process held the write end of the output, a
  // read would never see its end.
  if (in[0] >= 0) close(in[0]);
  close(out[1]);
  if (pid < 0) {
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    return std::unexpected("cannot run " + argv[0]);
  }
  std::unique_ptr<Child> c(new Child);
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

Child::~Child() {
  stop();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// A complete line in the buffer is returned before the time is checked, so even a wait of zero
// delivers it. Bytes after the line break stay for the next call, and so does an unfinished last
// line, which only read_all hands out.
std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// The wait starts anew for each line rather than covering the whole output. What remains in the
// buffer afterwards has no line break, so none is added to it.
std::string Child::read_all(std::chrono::milliseconds wait) {
  std::string out;
  while (auto line = read_line(wait)) out += *line + "\n";
  out += buffer_;
  buffer_.clear();
  return out;
}

bool Child::write_line(const std::string& line) {
  const std::string data = line + "\n";
  return in_ >= 0 && write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// With the pid forgotten, ended() answers true from here on.
void Child::stop() {
  core::testing::stop_process(pid_, 1s);
  pid_ = -1;
}

// Never blocks: waitpid with WNOHANG gives 0 while the program still runs. Once reaped, its number
// may pass to another process, so it is dropped.
bool Child::ended() {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

bool in_child_test() { return std::getenv(kChildMarker) != nullptr; }

void child_test_ended() {
  if (const char* marker = std::getenv(kChildMarker)) std::ofstream(marker) << "ended\n";
}

// Must be called while a test runs, since the filter is made from the current test's names.
std::string run_test_in_child() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  core::testing::TempDir dir("mu-insert-child");
  const auto marker = dir.path() / "marker", output = dir.path() / "output";
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "cannot write the child's output";
  // Set just around the spawn: the child gets its copy, and this process does not look like a
  // child itself afterwards.
  setenv(kChildMarker, marker.c_str(), 1);
  // A hung child gets SIGTERM after 120 s and SIGKILL 5 s later, so the waitpid below ends. The
  // link is resolved here because inside `timeout` /proc/self/exe would name that program instead.
  const pid_t pid = spawn({"timeout", "-k", "5", "120", std::filesystem::read_symlink("/proc/self/exe").string(),
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                          -1, out);
  unsetenv(kChildMarker);
  close(out);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "cannot run the child test";
  std::ostringstream said;
  said << std::ifstream(output).rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child test failed:\n" + said.str();
  if (!std::filesystem::exists(marker)) return "the child test did not run to its end:\n" + said.str();
  return {};
}

// A program ended by a signal gives -1, the same as one that could not start.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1, -1);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status is not looked at, and a program that cannot start gives empty text like one that
// printed nothing.
std::string output_of(const std::vector<std::string>& argv) {
  auto child = Child::start(argv, false);
  if (!child) return {};
  return (*child)->read_all(10s);
}

std::string clipboard_now(const std::string& target) {
  std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  return output_of(argv);
}

// With -quiet xclip stays in the foreground, so the child is the selection's owner itself and
// stopping it ends the copy.
std::unique_ptr<Child> copy_with_xclip(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / ("copy-" + std::to_string(text.size()));
  std::ofstream(file, std::ios::binary) << text;
  auto child = Child::start({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()}, false);
  if (!child) return nullptr;
  const auto deadline = Clock::now() + 10s;
  while (clipboard_now() != text && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Asked once more because the loop also ends at the deadline.
  if (clipboard_now() != text) return nullptr;
  return std::move(*child);
}

std::expected<void, std::string> focus_window(unsigned long xid) {
  if (run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}) != 0) {
    return std::unexpected("xdotool windowfocus failed");
  }
  return {};
}

std::optional<unsigned long> window_of(pid_t pid) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const std::string found = output_of({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    // xdotool prints one id per line and stoul stops at the first line break, so the first window
    // found counts.
    if (!found.empty()) return std::stoul(found);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::expected<void, std::string> set_keyboard_layout(const std::vector<std::string>& setxkbmap_args) {
  if (setxkbmap_args.empty()) return {};
  std::vector<std::string> argv = {"setxkbmap"};
  argv.insert(argv.end(), setxkbmap_args.begin(), setxkbmap_args.end());
  if (run(argv) != 0) return std::unexpected("setxkbmap failed");
  return {};
}

std::expected<void, std::string> switch_layout_group(int group) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected("cannot open the display");
  XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group));
  XkbStateRec state{};
  // The server brings a group beyond the layout's range back into it without an error, so only
  // reading the state shows whether the switch took. The answer also means the lock request was
  // handled before the connection closes.
  const bool switched = XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.group == group;
  XCloseDisplay(d);
  if (!switched) return std::unexpected("the layout has no group " + std::to_string(group));
  return {};
}

namespace {

// The core keyboard's state as the server has it now; none when it cannot be asked.
std::optional<XkbStateRec> keyboard_state() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  XkbStateRec state{};
  const bool read = XkbGetState(d, XkbUseCoreKbd, &state) == Success;
  XCloseDisplay(d);
  if (!read) return std::nullopt;
  return state;
}

}  // namespace

// Also false when the server cannot be asked.
bool caps_lock_locked() {
  const auto state = keyboard_state();
  return state && (state->locked_mods & LockMask);
}

std::optional<int> active_layout_group() {
  const auto state = keyboard_state();
  if (!state) return std::nullopt;
  return state->group;
}

std::expected<std::unique_ptr<SessionBus>, std::string> SessionBus::start() {
  // The shell prints its own process id (kept by exec) and the bus address.
  auto runner = Child::start(
      {"dbus-run-session", "--", "sh", "-c", "echo \"$$ $DBUS_SESSION_BUS_ADDRESS\"; exec sleep 1000000"}, false);
  if (!runner) return std::unexpected(runner.error());
  auto line = (*runner)->read_line(10s);
  if (!line) return std::unexpected("dbus-run-session did not start");
  // A line such as "4242 unix:path=/tmp/bus" splits at the first space into pid 4242 and the
  // address.
  const auto space = line->find(' ');
  if (space == std::string::npos) return std::unexpected("dbus-run-session: " + *line);
  std::unique_ptr<SessionBus> bus(new SessionBus);
  bus->holder_ = std::stoi(line->substr(0, space));
  bus->runner_ = std::move(*runner);
  setenv("DBUS_SESSION_BUS_ADDRESS", line->substr(space + 1).c_str(), 1);
  return bus;
}

SessionBus::~SessionBus() {
  // dbus-run-session stops the bus once the program it runs has ended.
  if (holder_ > 0) kill(holder_, SIGTERM);
  // Up to 3 s (300 rounds of 10 ms) for an orderly end; after that, destroying runner_ stops
  // dbus-run-session itself.
  for (int i = 0; i < 300 && !runner_->ended(); ++i) std::this_thread::sleep_for(10ms);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// With --nofork the child is the daemon itself, so ending the child ends the bus. The printed
// address serves only as the sign that it is ready.
std::expected<std::unique_ptr<Child>, std::string> start_session_bus_at(const std::filesystem::path& socket) {
  auto daemon = Child::start(
      {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket.string()}, false);
  if (!daemon) return std::unexpected(daemon.error());
  // Printed once it listens.
  if (!(*daemon)->read_line(10s)) return std::unexpected("dbus-daemon did not start");
  return std::move(*daemon);
}

std::expected<DesktopServers, std::string> start_desktop_servers(bool session_bus) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  DesktopServers servers;
  auto x = hotkey::testing::XvfbServer::start();
  if (!x) return std::unexpected(x.error());
  servers.x = std::move(*x);
  if (session_bus) {
    auto bus = SessionBus::start();
    if (!bus) return std::unexpected(bus.error());
    servers.bus = std::move(*bus);
  }
  return servers;
}

// The 20 s cover all lines up to the "ready" one; texts reported before it are kept too.
std::expected<std::unique_ptr<TestWindow>, std::string> TestWindow::start(const std::string& program,
                                                                         const std::string& title) {
  auto child = Child::start({program, title});
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<TestWindow> w(new TestWindow);
  w->child_ = std::move(*child);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && !w->xid_) {
    auto line = w->child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    w->take(*line);
  }
  if (!w->xid_) return std::unexpected("the test window did not show");
  return w;
}

// "ready 77" sets the id to 77, and "text name 4869" stores "Hi" for the entry "name". An entry's
// name cannot hold a space, as the first one after it starts the value. Other lines change
// nothing.
void TestWindow::take(const std::string& line) {
  if (line.rfind("ready ", 0) == 0) {
    xid_ = std::stoul(line.substr(6));
  } else if (line.rfind("text ", 0) == 0) {
    const auto space = line.find(' ', 5);
    if (space != std::string::npos) texts_[line.substr(5, space - 5)] = unhex(line.substr(space + 1));
  }
}

// Waits for the program to confirm the entry before moving the X focus. Texts reported meanwhile
// go through take(), so they are not lost.
std::expected<void, std::string> TestWindow::focus(const std::string& entry) {
  if (!child_->write_line("focus " + entry)) return std::unexpected("the test window is gone");
  for (;;) {
    auto line = child_->read_line(10s);
    if (!line) return std::unexpected("the test window did not focus " + entry);
    take(*line);
    if (*line == "focused " + entry) break;
  }
  return focus_window(xid_);
}

// The cache is checked before any line is read. An entry not yet reported counts as empty, so
// waiting for empty text on it returns at once.
std::string TestWindow::wait_text(const std::string& entry, const std::string& text, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (texts_[entry] != text && Clock::now() < deadline) {
    auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    take(*line);
  }
  return texts_[entry];
}

std::optional<std::string> TestWindow::next_text(const std::string& entry, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // The space at the end keeps a report for "ab" from matching the entry "a".
  const std::string changed = "text " + entry + " ";
  while (Clock::now() < deadline) {
    auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    take(*line);
    if (line->starts_with(changed)) return texts_[entry];
  }
  return std::nullopt;
}

// Reads the cache alone, so it is only as recent as the last line another method took.
std::string TestWindow::text(const std::string& entry) const {
  auto it = texts_.find(entry);
  return it == texts_.end() ? std::string() : it->second;
}

}  // namespace mu::insert::testing
