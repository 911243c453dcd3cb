// The focused element: the X input focus gives the top-level window, whose
// WM_CLASS or process tells a terminal (terminal_windows.h), and its
// _NET_WM_PID; AT-SPI gives the application of that process and its
// descendant in state FOCUSED. The look after a look-ahead, while the X focus
// and the element's FOCUSED state stay, reads only its states and role; while
// the X focus stays and nothing there answers in time, the look-ahead's answer
// stands. Runs on the "mu-uia" thread only.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "linux_parts.h"
#include "mu/core/log.h"
#include "mu/insert/inserter.h"
#include "terminal_windows.h"

namespace mu::insert::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The walk gives up before the caller stops waiting.
constexpr auto kWalkBudget = 350ms;
// Once the focused element is found, reading its role may run a little past
// the budget, still within the caller's 400 ms.
constexpr auto kRoleGrace = 40ms;
constexpr int kMaxNodes = 4000;
// For this long after an application appears its calls are not timed out
// (the library's allowance for a slow start); short, so that a starting
// application can hold the probe only briefly.
constexpr int kStartupTimeoutMs = 150;
// Between two looks at an application that has not yet taken the focus back.
constexpr auto kFocusRetryPause = 20ms;

// Once an application offers a connection of its own, the library talks to
// it there and hooks that connection into the default main context, which
// the GTK thread runs: that thread then read and dispatched the reply while
// this one waited for it in a poll of its own, which ended only when its
// time ran out (and the focused password field went undetermined). The
// connection is moved to a context that nobody runs, so that only the calls
// made here read it. The shared accessibility bus stays with the GTK thread,
// which serves the program's own accessible tree on it.
void keep_reply_for_this_thread(AtspiAccessible* target) {
  static GMainContext* const unattended = g_main_context_new();
  AtspiApplication* app = target ? ATSPI_OBJECT(target)->app : nullptr;
  if (app && app->bus && app->bus != atspi_get_a11y_bus()) {
    atspi_dbus_connection_setup_with_g_main(app->bus, unattended);
  }
}

// Each call to an application may take what is left of the walk's budget: a
// hung one holds the thread only a few times that (the library waits for a
// reply that does not come in turns of the limit set, up to three of them
// against a stopped application), and a busy machine's slow answer
// is still heard (a fixed short limit took a focused password field for
// undetermined there). False once nothing is left. Made before every call to
// `target`'s application, whose own connection may have just been opened.
bool arm_call(AtspiAccessible* target, Clock::time_point give_up) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
  if (left <= 0) return false;
  keep_reply_for_this_thread(target);
  atspi_set_timeout(static_cast<int>(left), kStartupTimeoutMs);
  return true;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// What the focused window's top level says about its owner: the names in
// WM_CLASS and the process in _NET_WM_PID, each from the nearest window up
// from the focus that has it.
struct Owner {
  std::string instance, class_name;
  unsigned long pid = 0;
};

Owner owner_of(Display* d, Window w) {
  Owner owner;
  bool named = false;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (int depth = 0; w && depth < 16 && !(named && owner.pid); ++depth) {
    XClassHint hint{};
    if (!named && XGetClassHint(d, w, &hint)) {
      named = true;
      owner.instance = hint.res_name ? hint.res_name : "";
      owner.class_name = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (!owner.pid &&
        XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      owner.pid = items == 1 && format == 32 ? *reinterpret_cast<unsigned long*>(data) : 0;
      XFree(data);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  return owner;
}

// The path of a process's executable; empty when it cannot be read (another
// user's process).
std::string executable_of(unsigned long pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Whether an accessibility bus can be found at all: through the session bus
// (named in the environment, or the user bus in XDG_RUNTIME_DIR) or the X
// root's AT_SPI_BUS. Without one, AT-SPI is not asked (a failed connection
// warns on every start and leaks in libdbus).
bool bus_named(Display* d) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    struct stat st{};
    if (stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  if (!d) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom bus = XInternAtom(d, "AT_SPI_BUS", True);
  if (bus == None) return false;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), bus, 0, 1, False, AnyPropertyType, &type, &format,
                                        &items, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

// Whether the library is set up with a connection to the accessibility bus.
// A call into the library without a bus ends the process, and every
// atspi_init after the first answers 1 ("already set up"), even after one
// that found no bus: a set-up that found none is undone with atspi_exit,
// which clears that mark (libatspi 2.46), so that a later one looks again.
bool atspi_connected() {
  static bool connected = false;
  if (!connected) {
    connected = atspi_init() <= 1;  // 1: set up before, by another part of the process
    if (!connected) atspi_exit();
  }
  return connected;
}

class AtspiReader {
 public:
  explicit AtspiReader(std::chrono::milliseconds walk_budget) : d_(XOpenDisplay(nullptr)), walk_budget_(walk_budget) {
    set_up();
  }
  ~AtspiReader() {
    if (d_) XCloseDisplay(d_);
  }
  AtspiReader(const AtspiReader&) = delete;
  AtspiReader& operator=(const AtspiReader&) = delete;

  FocusInfo read(FocusProbeThread::Look look) {
    using Look = FocusProbeThread::Look;
    // Released as the read ends, like all else it holds: only a look-ahead
    // keeps what it found, for the read after it.
    const Found kept = std::exchange(found_, {});
    if (!d_) return {};
    set_up();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    // Both looks share one budget.
    const auto give_up = Clock::now() + walk_budget_;
    const bool same_window = look == Look::Again && kept.node && kept.window == focus;
    if (same_window) {
      if (auto info = read_again(kept, give_up)) return *info;
    }
    if (focus == None || focus == PointerRoot) return {};
    const Owner owner = owner_of(d_, focus);
    const bool terminal =
        known_terminal(owner.instance, owner.class_name, owner.pid ? executable_of(owner.pid) : std::string());
    // What AT-SPI says of the element still counts (a password field in a
    // terminal program's own dialog); the window only adds that it is a terminal.
    std::optional<Element> element = ready_ && owner.pid ? accessible(owner.pid, give_up) : std::nullopt;
    // Nothing in the window the look-ahead saw answered in time (a stopped
    // or busy application): what the look-ahead found there stands, so that
    // a password field is still refused.
    if (!element && same_window) return kept.info;
    FocusInfo info = element ? element->info : FocusInfo{};
    info.terminal = info.terminal || terminal;
    if (look == Look::Ahead && element) found_ = {focus, terminal, info, std::move(element->node)};
    return info;
  }

 private:
  struct Element {
    FocusInfo info;
    GPtr<AtspiAccessible> node;
  };
  // What a look-ahead found: the X focus it started from, whether that
  // window is a terminal's, its answer and the focused element.
  struct Found {
    Window window = None;
    bool terminal = false;
    FocusInfo info;
    GPtr<AtspiAccessible> node;
  };

  // Sets AT-SPI up once an accessibility bus can be found (early in a login
  // there may be none yet); until then each read looks for one again.
  void set_up() {
    if (ready_) return;
    ready_ = bus_named(d_) && atspi_connected();
    if (!ready_ && !warned_) {
      warned_ = true;
      core::log::warn(kLogTarget, "password fields cannot be recognised until the accessibility bus is there");
    }
  }

  // The element a look-ahead found, if it still has the focus: its states
  // and role as they are now.
  static std::optional<FocusInfo> read_again(const Found& found, Clock::time_point give_up) {
    AtspiAccessible* node = found.node.get();
    // Nothing the earlier look read may answer for now.
    atspi_accessible_clear_cache(node);
    if (!arm_call(node, give_up)) return std::nullopt;
    GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node));
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return std::nullopt;
    std::optional<FocusInfo> info = describe(node, states.get(), give_up);
    if (info) info->terminal = info->terminal || found.terminal;
    return info;
  }

  // The focused element of the application of process `pid`, through AT-SPI.
  std::optional<Element> accessible(unsigned long pid, Clock::time_point give_up) {
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    // While another client holds the keyboard (the dictation shortcut's own
    // grab) an application lets go of the focus, and takes it back only once
    // it has seen the grab end: on a busy machine that can be after the
    // shortcut was let go and the text is ready. An application without an
    // active window is therefore asked again while the budget lasts, and so
    // is one whose window has just become active here: its element shows as
    // focused a moment after the window shows as active.
    for (bool was_catching_up = false;;) {
      bool catching_up = false;
      if (auto found = focused_in_app(desktop.get(), pid, give_up, catching_up)) return found;
      was_catching_up = was_catching_up || catching_up;
      if (!was_catching_up || Clock::now() + kFocusRetryPause >= give_up) break;
      std::this_thread::sleep_for(kFocusRetryPause);
    }
    core::log::debug(kLogTarget, "no focused element found", {{"out_of_time", Clock::now() >= give_up}});
    return std::nullopt;
  }

  // Hands each child of `parent` to `visit` (which takes it) until one
  // returns true or the budget runs out; whether one did.
  template <class Visit>
  static bool any_child(AtspiAccessible* parent, Clock::time_point give_up, Visit&& visit) {
    if (!arm_call(parent, give_up)) return false;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(parent, &error);
    g_clear_error(&error);
    for (int i = 0; i < count && arm_call(parent, give_up); ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, i, &error));
      g_clear_error(&error);
      if (child && visit(std::move(child))) return true;
    }
    return false;
  }

  // One look at the application of `pid`; catching_up tells that it is there
  // but none of its windows is active.
  std::optional<Element> focused_in_app(AtspiAccessible* desktop, unsigned long pid, Clock::time_point give_up,
                                      bool& catching_up) {
    std::optional<Element> found;
    any_child(desktop, give_up, [&](GPtr<AtspiAccessible> app) {
      GError* error = nullptr;
      const guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
      g_clear_error(&error);
      if (app_pid != pid) return false;
      if ((found = focused_by_search(app.get(), give_up))) return true;
      if (!has_active_window(app.get(), give_up)) {
        catching_up = true;
        return false;
      }
      return (found = focused_in(std::move(app), give_up)).has_value();
    });
    return found;
  }

  // Whether one of the application's top-level windows is in state ACTIVE;
  // true when that cannot be read in time, so that nothing is asked again.
  static bool has_active_window(AtspiAccessible* app, Clock::time_point give_up) {
    return any_child(app, give_up,
                     [](GPtr<AtspiAccessible> window) {
                       GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(window.get()));
                       return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
                     }) ||
           Clock::now() >= give_up;
  }

  // What the focused element's role and states say; its role is read here.
  // None when the role cannot be read: a call that fails still gives a name,
  // the one of the role last read, or "invalid".
  static std::optional<FocusInfo> describe(AtspiAccessible* node, AtspiStateSet* states, Clock::time_point give_up) {
    GError* error = nullptr;
    arm_call(node, give_up + kRoleGrace);
    gchar* role = atspi_accessible_get_role_name(node, &error);
    std::optional<FocusInfo> info;
    if (role && !error) {
      info = focus_from_accessible(role, atspi_state_set_contains(states, ATSPI_STATE_EDITABLE),
                                   atspi_state_set_contains(states, ATSPI_STATE_READ_ONLY));
    }
    g_clear_error(&error);
    g_free(role);
    return info;
  }

  // One request for the application's focused element (its Collection
  // search), however deep it lies: on a busy machine a walk of the tree takes
  // a round trip per element. None when the application offers no search or
  // finds nothing; the walk then looks (it also crosses into embedded
  // processes, which the search does not).
  static std::optional<Element> focused_by_search(AtspiAccessible* app, Clock::time_point give_up) {
    GPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(app));
    if (!collection || !arm_call(app, give_up)) return std::nullopt;
    GPtr<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
    atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
    GPtr<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GError* error = nullptr;
    GArray* found = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 1, TRUE, &error);
    g_clear_error(&error);
    if (!found) return std::nullopt;
    std::optional<Element> info;
    AtspiAccessible* node = found->len > 0 ? g_array_index(found, AtspiAccessible*, 0) : nullptr;
    if (node && arm_call(node, give_up)) {
      GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node));
      // The states are read again: the element may have lost the focus since.
      if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
        if (auto described = describe(node, states.get(), give_up)) {
          info = Element{*described, GPtr<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(node)))};
        }
      }
    }
    for (guint i = 0; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
    g_array_free(found, TRUE);
    return info;
  }

  std::optional<Element> focused_in(GPtr<AtspiAccessible> app, Clock::time_point give_up) {
    std::vector<GPtr<AtspiAccessible>> todo;
    todo.push_back(std::move(app));
    int seen = 0;
    GError* error = nullptr;
    while (!todo.empty() && seen++ < kMaxNodes && arm_call(todo.back().get(), give_up)) {
      GPtr<AtspiAccessible> node = std::move(todo.back());
      todo.pop_back();
      GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
      if (!states) continue;
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
        auto info = describe(node.get(), states.get(), give_up);
        if (!info) return std::nullopt;
        return Element{*info, std::move(node)};
      }
      // Hidden parts of the application cannot hold the focus.
      if (seen > 1 && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
      if (!arm_call(node.get(), give_up)) break;
      const int n = atspi_accessible_get_child_count(node.get(), &error);
      g_clear_error(&error);
      for (int i = n - 1; i >= 0 && arm_call(node.get(), give_up); --i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node.get(), i, &error);
        g_clear_error(&error);
        if (child) todo.emplace_back(child);
      }
    }
    return std::nullopt;
  }

  Display* d_;
  std::chrono::milliseconds walk_budget_;
  bool ready_ = false;
  bool warned_ = false;
  Found found_;
};

}  // namespace

FocusProbeThread::Reader make_atspi_reader_within(std::chrono::milliseconds walk_budget) {
  auto reader = std::make_shared<AtspiReader>(walk_budget);
  return [reader](FocusProbeThread::Look look) { return reader->read(look); };
}

FocusProbeThread::Reader make_atspi_reader() { return make_atspi_reader_within(kWalkBudget); }

}  // namespace mu::insert::x11
