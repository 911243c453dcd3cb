/*
 * Builds a private desktop out of real servers, starts the program on it, and drives and reads
 * that program through X input, the accessibility bus, its log and its database.
 * RoadDesktop::start sets environment variables that RoadProcess::start later copies into each
 * child, so the desktop has to exist before a program is launched. Running children and desktops
 * are also listed in two sets behind live_mutex, which lets an exit handler stop what no
 * destructor reached. Lookups share one pattern: wait_until repeats a fresh read of the windows or
 * the accessible tree until a condition holds or time runs out. RoadTest ties this together per
 * test and prints the step, the program's errors and the log when a test fails.
 */
#include "road_harness.h"

#include <atspi/atspi.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "mu/core/testing/eventually.h"
#include "mu/core/testing/skip.h"
#include "mu/store/database.h"
#include "road_model.h"

extern char** environ;

namespace murmel::roads {
namespace {

using Clock = std::chrono::steady_clock;
namespace insert = mu::insert::testing;

// A file that cannot be opened gives an empty string, not an error, so a log that does not exist
// yet reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Walks back from the end counting newlines, and stops at the one before the wanted lines. The
// final newline counts too, hence `> lines`: for "a\nb\nc\n" and 2, the newlines at 5, 3 and 1 are
// counted, the third stops the walk and "b\nc\n" is returned. A text with fewer lines is returned
// whole.
std::string last_lines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; at > 0 && n <= lines; ) {
    --at;
    if (text[at] == '\n' && ++n > lines) {
      ++at;
      break;
    }
  }
  return text.substr(at);
}

// A request that fails (a window gone meanwhile) is not the end of the test:
// Xlib's own handler would exit and leave every server running.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct DisplayHandle {
  // The error handler is process-wide and goes in before the first request. XOpenDisplay(nullptr)
  // takes the server from DISPLAY, so the desktop must be up; dpy is null when no connection is
  // made, and users have to test it.
  Display* dpy = [] {
    XSetErrorHandler(ignore_x_error);
    return XOpenDisplay(nullptr);
  }();
  ~DisplayHandle() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// What is still running when the test process exits early (exit() from a
// library, a failed assertion in a helper): stopped by the exit handler.
std::mutex live_mutex;
// A pid enters in RoadProcess::start and leaves once wait_exit has reaped the child. Until it is
// reaped, the kernel keeps the number for that child, so killing by number hits the right process.
std::set<pid_t> live_processes;
// Plain pointers that own nothing: ~RoadDesktop takes itself out before it tears anything down.
std::set<RoadDesktop*> live_desktops;

// Both sets are emptied under the lock and worked through after its release, so no wait for a
// dying child happens while the mutex is held.
void stop_leftovers() {
  std::set<pid_t> pids;
  std::set<RoadDesktop*> desktops;
  {
    std::lock_guard lock(live_mutex);
    pids.swap(live_processes);
    desktops.swap(live_desktops);
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (RoadDesktop* d : desktops) d->shutdown();
}

// Called by both start functions, but registers once. Registration comes after the sets above are
// constructed, so at exit the handler runs before their destructors do.
void watch_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(stop_leftovers);
    XSetErrorHandler(ignore_x_error);
  });
}


// The second field of /proc/<pid>/stat is the command name in parentheses, which may itself hold
// spaces and ')', so parsing begins after the last ')'. From "42 (a) b) S 7" the rest is "S 7",
// giving state S and parent 7. A process that is gone gives 0.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Takes over a string that the caller must free and turns null into an empty string.
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Each getter asks the program over the bus and its error is ignored, so an element that vanishes
// midway keeps the defaults for whatever could not be read.
PageElement describe(AtspiAccessible* acc) {
  PageElement e;
  e.role = take(atspi_accessible_get_role_name(acc, nullptr));
  e.name = take(atspi_accessible_get_name(acc, nullptr));
  if (AtspiStateSet* states = atspi_accessible_get_state_set(acc)) {
    e.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
  }
  if (AtspiText* text = atspi_accessible_get_text_iface(acc)) {
    // An end offset of -1 means up to the end of the text.
    e.text = take(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
  }
  if (AtspiComponent* component = atspi_accessible_get_component_iface(acc)) {
    // Screen coordinates, because click() moves the pointer in those.
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      e.x = r->x;
      e.y = r->y;
      e.width = r->width;
      e.height = r->height;
      g_free(r);
    }
    g_object_unref(component);
  }
  return e;
}

// Visits the accessible trees of `pid` and of the processes it started;
// visit returns true to stop. Fresh reads every time: states change.
void walk_program(pid_t pid, const std::function<bool(AtspiAccessible*, int depth)>& visit) {
  // atspi_init returns 0 the first time and 1 when already initialised; other values are errors.
  // The result is kept for the life of the process.
  static const bool ready = atspi_init() <= 1;
  if (!ready) return;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return;
  // The library caches what it has read; without this a polling caller could see the same old
  // states again.
  atspi_accessible_clear_cache(desktop);
  bool stop = false;
  // A std::function, because the lambda has to call itself. A parent is visited before its
  // children, so the first match is the outermost one. The limits of 80 levels and 2000 children
  // keep a huge or looping tree from holding up the walk.
  std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* acc, int depth) {
    if (stop || depth > 80) return;
    if (visit(acc, depth)) {
      stop = true;
      return;
    }
    const gint count = atspi_accessible_get_child_count(acc, nullptr);
    for (gint i = 0; i < count && !stop && i < 2000; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, nullptr)) {
        walk(child, depth + 1);
        // The reference is dropped right after the visit, so a visitor must copy what it wants to
        // keep, as describe() does.
        g_object_unref(child);
      }
    }
  };
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !stop; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const auto app_pid = static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr));
    // Matches the program and its direct children only; a process started by a child is not
    // followed.
    if (app_pid == pid || parent_of(app_pid) == pid) walk(app, 0);
    g_object_unref(app);
  }
  g_object_unref(desktop);
}

}  // namespace

// ---- RoadProcess ----

std::expected<std::unique_ptr<RoadProcess>, std::string> RoadProcess::start(
    const std::vector<std::string>& argv, const fs::path& out_dir, const std::string& name,
    const std::map<std::string, std::optional<std::string>>& env, const std::optional<std::string>& input) {
  // The constructor is private, so make_unique cannot be used. pid_ is still -1 here, which makes
  // the destructor's stop() do nothing if the pipe cannot be made.
  std::unique_ptr<RoadProcess> p(new RoadProcess);
  p->out_ = out_dir / (name + ".out");
  p->err_ = out_dir / (name + ".err");

  std::vector<std::string> vars;
  // Inherited variables named in env are dropped first and the given values added after, so each
  // name appears once. With A=0, B=2, C=3 inherited and env {A: "1", B: none}, the child gets C=3
  // and A=1.
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [key, value] : env) {
    if (value) vars.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of vars, so vars must not change from here until the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // posix_spawnp wants writable char pointers and argv is const, hence the copy.
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing the end of its own input. The descriptor that dup2 makes at 0 does not carry the flag
  // and survives.
  if (input && pipe2(in, O_CLOEXEC) != 0) return std::unexpected("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, p->err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Its own process group, so that a signal from a terminal reaches only the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Looks argv[0] up in PATH and returns the error number itself, which is why strerror gets rc
  // and not errno.
  const int rc = posix_spawnp(&p->pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (input) {
    close(in[0]);
    if (rc == 0) (void)!write(in[1], input->data(), input->size());
    // Closing the write end is what ends the child's input; a reader waiting for end of file would
    // hang otherwise.
    close(in[1]);
  }
  if (rc != 0) return std::unexpected("cannot run " + argv[0] + ": " + std::strerror(rc));
  watch_exit();
  std::lock_guard lock(live_mutex);
  live_processes.insert(p->pid_);
  return p;
}

// May block: up to 10 s after SIGTERM, then up to another 10 s after SIGKILL.
RoadProcess::~RoadProcess() { stop(10s); }

// A child can be reaped only once, so the first status is kept in status_ and later calls return
// it without asking the kernel.
std::optional<int> RoadProcess::wait_exit(std::chrono::milliseconds wait) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with code 3 gives 3; an end by signal has no exit code and gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::lock_guard lock(live_mutex);
      live_processes.erase(pid_);
      return status_;
    }
    // Tested after waitpid, so even a wait of 0 ms looks at the child at least once; running()
    // depends on that.
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Asks whether there is a status, not what it is, so an exit with 0 counts as ended. It also reaps
// the child if it has ended.
bool RoadProcess::running() { return !wait_exit(0ms); }

std::optional<int> RoadProcess::stop(std::chrono::milliseconds grace) {
  if (status_ || pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  // The condition tests that a code is present, so a clean exit with 0 returns here too.
  if (auto code = wait_exit(grace)) return code;
  kill(pid_, SIGKILL);
  // Reaps the killed child and takes its pid out of live_processes.
  wait_exit(10s);
  return std::nullopt;
}

std::string RoadProcess::out() const { return read_file(out_); }
std::string RoadProcess::err() const { return read_file(err_); }

// ---- RoadDesktop ----

std::expected<std::unique_ptr<RoadDesktop>, std::string> RoadDesktop::start() {
  for (const char* tool : {"Xvfb", "pulseaudio", "pactl", "dbus-run-session", "dbus-send", "gnome-keyring-daemon",
                           "xdotool"}) {
    // The word "missing" matters: RoadTest::SetUp searches the error for it to tell an absent tool
    // from a broken desktop.
    if (!insert::on_path(tool)) return std::unexpected(std::string(tool) + " is missing: run scripts/setup.sh");
  }
  watch_exit();
  // Each error return below destroys d, whose destructor takes it off the list and stops the
  // servers started so far.
  std::unique_ptr<RoadDesktop> d(new RoadDesktop);
  {
    std::lock_guard lock(live_mutex);
    // Listed before the first server starts, so an exit halfway through still finds it.
    live_desktops.insert(d.get());
  }
  // mkdtemp overwrites the six X's with the real name, so this has to be a writable array.
  char dir[] = "/tmp/mu-road.XXXXXX";
  if (!mkdtemp(dir)) return std::unexpected("cannot create a temporary folder");
  d->root_ = dir;
  insert::use_private_home(d->root_);
  fs::create_directories(d->documents_dir());
  std::ofstream(d->home() / ".config/user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"" << d->documents_dir().string() << "\"\n";

  // The sound server first: starting it clears DISPLAY and the bus address.
  auto pulse = mu::audio::testing::PulseServer::start({
      "module-null-sink sink_name=test_out rate=16000 channels=1 format=s16le norewinds=1",
      "module-null-sink sink_name=mic_feed rate=16000 channels=1 format=s16le norewinds=1",
      "module-remap-source master=mic_feed.monitor source_name=test_mic",
  });
  if (!pulse) return std::unexpected("PulseAudio: " + pulse.error());
  d->pulse_ = std::move(*pulse);
  // Asks the server itself whether the microphone exists, so a set-up without one ends here with
  // the list of sources as its message.
  const std::string sources = insert::output_of({"pactl", "list", "short", "sources"});
  if (sources.find("test_mic") == std::string::npos) return std::unexpected("no virtual microphone: " + sources);
  // Programs that choose no device record from test_mic and play into test_out. Sound played into
  // mic_feed is what test_mic hears; test_out is a separate sink, so the program's own sounds do
  // not come back through its microphone.
  insert::run({"pactl", "set-default-source", "test_mic"});
  insert::run({"pactl", "set-default-sink", "test_out"});

  // Width, height and colour depth; screenshot() copies pixels as 24-bit colour.
  auto xvfb = mu::hotkey::testing::XvfbServer::start("1280x1024x24");
  if (!xvfb) return std::unexpected("Xvfb: " + xvfb.error());
  d->xvfb_ = std::move(*xvfb);

  auto bus = insert::SessionBus::start();
  if (!bus) return std::unexpected("session bus: " + bus.error());
  d->bus_ = std::move(*bus);

  // It needs the bus that was just started. Kept in the foreground, the daemon remains the process
  // whose pid we hold, so stop() reaches it. The input is the password that --unlock reads from
  // standard input.
  auto keyring = RoadProcess::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                    d->root_, "keyring", {}, std::string("road"));
  if (!keyring) return std::unexpected("keyring: " + keyring.error());
  d->keyring_ = std::move(*keyring);
  // A successful spawn only means the process exists. The desktop is ready once the secrets name
  // has an owner on the bus, so that is polled.
  const bool owned = wait_until(20s, [] {
    return insert::output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"})
               .find("boolean true") != std::string::npos;
  });
  if (!owned) return std::unexpected("the keyring did not take the secrets name: " + d->keyring_->err());
  return d;
}

RoadDesktop::~RoadDesktop() {
  {
    std::lock_guard lock(live_mutex);
    live_desktops.erase(this);
  }
  shutdown();
}

// Leaves the handles null and root_ empty, so the destructor can call it again after an explicit
// call and find nothing to do. The keyring goes first, while its bus is still there.
void RoadDesktop::shutdown() {
  if (keyring_) keyring_->stop(5s);
  keyring_.reset();
  bus_.reset();
  xvfb_.reset();
  pulse_.reset();
  std::error_code ec;
  // The variable only has to exist, even with an empty value, to keep the folder. The error_code
  // form does not throw, which matters because the destructor ends up here.
  if (!root_.empty() && !std::getenv("MU_ROAD_KEEP")) fs::remove_all(root_, ec);
  root_.clear();
}

// Worked out anew at each call, so a test that runs past midnight UTC gets the new day's file from
// then on.
fs::path RoadDesktop::log_path() const {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return logs_dir() / (std::string("murmel.log.") + day);
}

std::string RoadDesktop::log_tail(std::size_t lines) const { return last_lines(read_file(log_path()), lines); }

mu::core::Settings RoadDesktop::road_settings() {
  mu::core::Settings s = mu::core::Settings::defaults();
  s.model_id = kRoadModelId;
  s.language = "en";
  s.onboarding_done = true;
  return s;
}

fs::path road_model_path() { return MU_ROAD_MODEL; }

std::expected<void, std::string> RoadDesktop::install_model() {
  const fs::path file = road_model_file(models_dir());
  std::error_code ec;
  // Its error is not looked at here: copy_file sets ec anew, and without the folder the copy fails
  // and is reported.
  fs::create_directories(file.parent_path(), ec);
  fs::copy_file(road_model_path(), file, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot place the model: " + ec.message());
  return {};
}

std::expected<void, std::string> RoadDesktop::write_settings(const mu::core::Settings& settings) {
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  auto store = mu::store::open_store(db_path());
  if (!store) return std::unexpected("cannot open the database: " + store.error().display());
  if (auto saved = (*store)->save_settings(settings); !saved) {
    return std::unexpected("cannot store the settings: " + saved.error().display());
  }
  return {};
}

std::vector<XWindow> RoadDesktop::windows() const { return mu::hotkey::testing::top_level_windows(); }

std::optional<XWindow> RoadDesktop::wait_window(const std::string& title, std::chrono::milliseconds wait,
                                                pid_t pid) const {
  std::optional<XWindow> found;
  wait_until(wait, [&] {
    for (auto& w : windows()) {
      // The whole title must match: "Murmel" does not accept the "Murmel recording" window. A pid
      // of 0 accepts a window of any process.
      if (w.viewable && w.title == title && (pid == 0 || w.pid == pid)) {
        found = w;
        return true;
      }
    }
    return false;
  });
  return found;
}

// A hidden window counts as gone, and so does one that has not appeared yet, so wait for the
// window first when its closing is what matters.
bool RoadDesktop::wait_window_gone(const std::string& title, std::chrono::milliseconds wait) const {
  return wait_until(wait, [&] {
    for (auto& w : windows()) {
      if (w.viewable && w.title == title) return false;
    }
    return true;
  });
}

bool RoadDesktop::click(int x, int y) const {
  // --sync holds the click back until the pointer has moved.
  return insert::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

bool RoadDesktop::point_at(int x, int y) const {
  return insert::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}) == 0;
}

bool RoadDesktop::type_text(const std::string& text) const {
  // "--" ends the options, so a text that begins with a dash is typed and not parsed.
  return insert::run({"xdotool", "type", "--delay", "30", "--", text}) == 0;
}

bool RoadDesktop::key(const std::string& keysym) const { return insert::run({"xdotool", "key", keysym}) == 0; }

std::optional<PageElement> RoadDesktop::find_element(pid_t pid, const std::string& name, const std::string& role,
                                                     std::chrono::milliseconds wait) const {
  // Found once it stands still: pages slide their elements in, and a place
  // read mid-way is not where a click lands.
  std::optional<PageElement> found, before;
  wait_until(wait, [&] {
    std::optional<PageElement> now;
    walk_program(pid, [&](AtspiAccessible* acc, int) {
      // The name alone is read first; describe() makes many more bus calls and is left for
      // elements that match.
      gchar* own = atspi_accessible_get_name(acc, nullptr);
      const bool named = own && name == own;
      g_free(own);
      if (!named) return false;
      PageElement e = describe(acc);
      if (!e.showing || (!role.empty() && e.role != role)) return false;
      now = std::move(e);
      return true;
    });
    if (now && before && now->x == before->x && now->y == before->y && now->width == before->width &&
        now->height == before->height) {
      found = std::move(now);
      return true;
    }
    // Also runs when nothing was seen, so an element that disappears has to stand still for two
    // polls again.
    before = std::move(now);
    return false;
  });
  // At the deadline an element that is still moving is returned as last seen; the result is empty
  // only if the last poll did not see it.
  return found ? found : before;
}

// Takes the first focused element in tree order. Unlike find_element it does not wait for the
// element to stand still, so its place may still change.
std::optional<PageElement> RoadDesktop::focused_element(pid_t pid, std::chrono::milliseconds wait) const {
  std::optional<PageElement> found;
  wait_until(wait, [&] {
    walk_program(pid, [&](AtspiAccessible* acc, int) {
      PageElement e = describe(acc);
      if (!e.focused) return false;
      found = std::move(e);
      return true;
    });
    return found.has_value();
  });
  return found;
}

std::optional<PageElement> RoadDesktop::find_text(pid_t pid, const std::string& part,
                                                  std::chrono::milliseconds wait) const {
  std::optional<PageElement> found;
  wait_until(wait, [&] {
    walk_program(pid, [&](AtspiAccessible* acc, int) {
      PageElement e = describe(acc);
      // A container whose name holds the part is visited before its children and wins over them.
      if (!e.showing || (e.text.find(part) == std::string::npos && e.name.find(part) == std::string::npos)) return false;
      found = std::move(e);
      return true;
    });
    return found.has_value();
  });
  return found;
}

bool RoadDesktop::click_element(const PageElement& element) const {
  // Whole-number halves: x 100 and width 41 give 120. The place is the one read when the element
  // was found, so a page that has moved since needs a new lookup.
  return click(element.x + element.width / 2, element.y + element.height / 2);
}

std::string RoadDesktop::page_dump(pid_t pid) const {
  std::ostringstream out;
  // The visitor returns false throughout so that the walk covers the whole tree, hidden elements
  // included. Text is left out when it only repeats the name and is cut to 120 bytes.
  walk_program(pid, [&](AtspiAccessible* acc, int depth) {
    const PageElement e = describe(acc);
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << e.role << " \"" << e.name << "\" " << e.x << ","
        << e.y << " " << e.width << "x" << e.height << (e.showing ? "" : " hidden") << (e.checked ? " checked" : "")
        << (e.text.empty() || e.text == e.name ? "" : " [" + e.text.substr(0, 120) + "]") << "\n";
    return false;
  });
  return out.str();
}

std::expected<void, std::string> RoadDesktop::screenshot(unsigned long window, const fs::path& png) const {
  DisplayHandle h;
  if (!h.dpy) return std::unexpected("no display");
  XWindowAttributes attrs;
  // Returns 0 for a window that is gone; ignore_x_error is what keeps that from ending the test
  // process.
  if (!XGetWindowAttributes(h.dpy, window, &attrs)) return std::unexpected("no such window");
  // What the screen shows there, clipped to the screen.
  const Window root = DefaultRootWindow(h.dpy);
  int x = 0, y = 0;
  Window child = 0;
  // Turns the window's own corner into screen coordinates; attrs.x and attrs.y are relative to its
  // parent, which need not be the root.
  XTranslateCoordinates(h.dpy, window, root, 0, 0, &x, &y, &child);
  // A window 400 wide at x 1000 on a screen of 1280 is cut to 280. XGetImage fails if the area
  // reaches past the root window.
  const int width = std::min(attrs.width, DisplayWidth(h.dpy, DefaultScreen(h.dpy)) - x);
  const int height = std::min(attrs.height, DisplayHeight(h.dpy, DefaultScreen(h.dpy)) - y);
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return std::unexpected("the window is off the screen");
  XImage* shot = XGetImage(h.dpy, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                           ZPixmap);
  if (!shot) return std::unexpected("cannot read the screen");
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int row = 0; row < height; ++row) {
    // The stride is in bytes and may include padding, so each row's start comes from it and not
    // from the width.
    auto* line = reinterpret_cast<std::uint32_t*>(data + row * stride);
    // The top byte of an RGB24 pixel is unused, so it is masked off.
    for (int col = 0; col < width; ++col) line[col] = static_cast<std::uint32_t>(XGetPixel(shot, col, row)) & 0xffffffu;
  }
  // Cairo has to be told that the pixels were written directly.
  cairo_surface_mark_dirty(image);
  XDestroyImage(shot);
  const cairo_status_t status = cairo_surface_write_to_png(image, png.c_str());
  cairo_surface_destroy(image);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("PNG: ") + cairo_status_to_string(status));
  return {};
}

std::expected<std::unique_ptr<insert::TestWindow>, std::string> RoadDesktop::start_test_window(
    const std::string& title) const {
  return insert::TestWindow::start(MU_ROAD_TEST_WINDOW, title);
}

// `done` is called repeatedly and may keep state between calls, as find_element does with
// `before`.
bool wait_until(std::chrono::milliseconds wait, const std::function<bool()>& done) {
  return mu::core::testing::eventually(done, wait, 50ms);
}

// ---- the database ----

std::expected<std::vector<std::vector<std::string>>, std::string> query_db(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = conn ? sqlite3_errmsg(conn) : "out of memory";
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // message was copied first because it belongs to that handle.
    sqlite3_close(conn);
    return std::unexpected("cannot open " + db.string() + ": " + e);
  }
  // The program may be writing at the same time, so a locked database is retried for up to 5 s
  // before the query fails.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::vector<std::string>> rows;
  std::string error;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(conn);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        // The text is valid only until the next step, so it is copied. A stored text "NULL" looks
        // the same as a null.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    // The loop also ends on an error; without this check a read that broke off would pass for a
    // complete result.
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(conn);
  }
  // The statement goes before the connection, since sqlite3_close refuses while one is open.
  // Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  if (!error.empty()) return std::unexpected(sql + ": " + error);
  return rows;
}

std::string program_path() { return MU_ROAD_PROGRAM; }

// ---- RoadTest ----

void RoadTest::SetUp() {
  auto started = RoadDesktop::start();
  if (!started) {
    // An absent tool is left to MU_SKIP_UNLESS_CI; a desktop that has its tools but does not come
    // up is a failure.
    if (started.error().find("missing") == std::string::npos) FAIL() << "desktop: " << started.error();
    MU_SKIP_UNLESS_CI("desktop: " << started.error());
  }
  desktop = std::move(*started);
}

void RoadTest::TearDown() {
  // Comes before the reset, because shutting the desktop down removes the folder with the log and
  // the program's error file.
  if (HasFailure()) std::fprintf(stderr, "%s\n", report().c_str());
  desktop.reset();
}

void RoadTest::step(const std::string& name) {
  current_step = name;
  std::fprintf(stderr, "[road] %s\n", name.c_str());
}

// Call it before launching. A failed ASSERT leaves only this function, so the calling test goes on
// unless it checks for a fatal failure.
void RoadTest::install_model_and_settings() {
  step("install the model and the settings");
  auto model = desktop->install_model();
  ASSERT_TRUE(model) << model.error();
  auto settings = desktop->write_settings(RoadDesktop::road_settings());
  ASSERT_TRUE(settings) << settings.error();
}

std::expected<std::unique_ptr<RoadProcess>, std::string> RoadTest::launch(
    const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv = {program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The number gives each launch in a test its own output files, such as murmel-1.err and
  // murmel-2.err, so a restart does not overwrite the earlier ones.
  auto p = RoadProcess::start(argv, desktop->root(), "murmel-" + std::to_string(++launches), env);
  if (p) last_err = (*p)->err_path();
  return p;
}

std::unique_ptr<RoadProcess> RoadTest::launch_shown(const std::vector<std::string>& args,
                                                   const std::map<std::string, std::optional<std::string>>& env) {
  auto p = launch(args, env);
  if (!p) {
    ADD_FAILURE() << p.error();
    return nullptr;
  }
  // Matching the pid keeps a window of an earlier launch from counting. If none shows, the test is
  // marked failed but the process is still returned; null means that it could not be started.
  if (!desktop->wait_window(kMainTitle, 60s, (*p)->pid())) {
    ADD_FAILURE() << "the main window did not show within 60 s";
  }
  return std::move(*p);
}

std::string RoadTest::report() const {
  std::ostringstream out;
  out << "road failed at step: " << current_step << "\n";
  if (!last_err.empty()) out << "--- standard error of the program ---\n" << last_lines(read_file(last_err), 30) << "\n";
  // There is no desktop when SetUp failed, so the log part is then left out.
  if (desktop) out << "--- log tail (" << desktop->log_path().string() << ") ---\n" << desktop->log_tail() << "\n";
  return out.str();
}

}  // namespace murmel::roads
