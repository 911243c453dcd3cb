/*
 * Turns key names and modifiers into passive grabs on the X root window and reports presses and
 * releases to the registered handlers. Each public call becomes a Request that ask() queues before
 * it wakes serve() through an eventfd and blocks on the promise inside. Only serve() and its
 * helpers touch the display connection and the list of grabs, so neither needs a lock. Key events
 * that match a grab travel as Fired through a second channel to the thread that runs handlers.
 */
#include "x11_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// Xlib names its own int result type Status.
#undef Status

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "mu/core/channel.h"
#include "mu/core/log.h"
#include "mu/core/thread.h"

namespace murmel::gtk {

namespace {

namespace log = mu::core::log;
constexpr std::string_view kTarget = "murmel::shortcuts";

// Names are case-sensitive: "A" gives XK_a, while "a" gives nothing. Offsets work because the
// keysyms within each range are consecutive: "F5" gives n = 5 and XK_F1 + 4, which is XK_F5.
std::optional<KeySym> keysym_of(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  // A lone "F" has already returned as a letter. A number outside 1 to 24 falls through to the
  // named keys and matches none.
  if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  static const std::pair<const char*, KeySym> kNamed[] = {
      {"Space", XK_space},   {"Tab", XK_Tab},       {"Enter", XK_Return}, {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Home", XK_Home},    {"End", XK_End},
      {"PageUp", XK_Prior},  {"PageDown", XK_Next}, {"Up", XK_Up},        {"Down", XK_Down},
      {"Left", XK_Left},     {"Right", XK_Right}};
  for (const auto& [name, sym] : kNamed)
    if (key == name) return sym;
  return std::nullopt;
}

// These are the same four bits serve() keeps from an event, so the two can be compared directly.
// Control with Shift gives 4 | 1 = 5.
unsigned mask_of(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & Shortcut::Control) mask |= ControlMask;
  if (modifiers & Shortcut::Shift) mask |= ShiftMask;
  if (modifiers & Shortcut::Alt) mask |= Mod1Mask;
  if (modifiers & Shortcut::Super) mask |= Mod4Mask;
  return mask;
}

// One registered shortcut. The mask leaves out the lock bits, though the server holds a grab for
// each lock combination.
struct Grab {
  int keycode = 0;
  unsigned mask = 0;
  // Shared with queued Fired entries, so a call already queued can still run after
  // unregister_all() has cleared the grabs.
  std::shared_ptr<ShortcutHandler> handler;
  // True from the reported press to the release, so the repeated presses of a held key do not fire
  // again.
  bool down = false;
};

struct Request {
  enum class Kind { Register, UnregisterAll, Stop } kind = Kind::Register;
  Shortcut shortcut;
  ShortcutHandler handler;
  // Callers pass null; ask() fills it in and serve() settles it once per request.
  std::shared_ptr<std::promise<Status>> done;
};

struct Fired {
  std::shared_ptr<ShortcutHandler> handler;
  ShortcutState state;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(std::optional<std::string> display) : display_(std::move(display)) {}

  ~X11Shortcuts() override {
    // Not joinable means that no request was ever made and no thread started.
    if (grabber_.joinable()) {
      (void)ask(Request{Request::Kind::Stop, {}, {}, nullptr});
      grabber_.join();  // closes the handlers' channel as it ends
      runner_.join();
    }
    // Closed only after the join, since the grabbing thread polls and reads it until it ends.
    if (wake_ >= 0) ::close(wake_);
  }

  Status unregister_all() override { return ask(Request{Request::Kind::UnregisterAll, {}, {}, nullptr}); }

  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    return ask(Request{Request::Kind::Register, shortcut, std::move(handler), nullptr});
  }

 private:
  // The threads start with the first request, so that they are made after
  // the program has set up its signal handling.
  void start() {
    auto [requests_tx, requests_rx] = mu::core::make_channel<Request>(std::nullopt);
    auto [fired_tx, fired_rx] = mu::core::make_channel<Fired>(std::nullopt);
    requests_ = std::move(requests_tx);
    // Non-blocking because serve() also reads it when an X event, not a request, ended the poll.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Catching everything keeps one throwing handler from ending the process. The loop ends when
    // serve() drops its sender.
    runner_ = mu::core::spawn_named("mu-shortcut-run", [rx = std::move(fired_rx)]() mutable {
      while (auto fired = rx.recv()) {
        try {
          (*fired->handler)(fired->state);
        } catch (...) {
          log::error(kTarget, "a shortcut handler failed");
        }
      }
    });
    grabber_ = mu::core::spawn_named("mu-shortcuts", [this, display = display_, rx = std::move(requests_rx),
                                                      tx = std::move(fired_tx)]() mutable {
      serve(display, rx, tx);
    });
  }

  // Blocks until the grabbing thread has answered. A handler may register shortcuts from its own
  // thread, because the answer comes from the other one.
  Status ask(Request request) {
    std::call_once(started_, [this] { start(); });
    request.done = std::make_shared<std::promise<Status>>();
    auto answer = request.done->get_future();
    if (!requests_.send(std::move(request))) return std::unexpected("the shortcut thread has ended");
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return answer.get();
  }

  void serve(const std::optional<std::string>& name, mu::core::Receiver<Request>& requests,
             mu::core::Sender<Fired>& fired) {
    Display* dpy = XOpenDisplay(name ? name->c_str() : nullptr);
    std::string failure;
    // Without a display the thread still runs, so that callers get this error instead of waiting
    // forever and Stop is still answered.
    if (!dpy) failure = "cannot open the X display";
    unsigned num_lock = Mod2Mask;
    if (dpy) {
      // Repeats of a held key come as presses alone, without releases between.
      XkbSetDetectableAutoRepeat(dpy, True, nullptr);
      num_lock = num_lock_mask(dpy);
    }
    std::vector<Grab> grabs;
    const Window root = dpy ? DefaultRootWindow(dpy) : 0;
    // The server matches modifiers exactly, so Caps Lock or Num Lock would hide a shortcut grabbed
    // only once. With Num Lock on Mod2 (16) and Caps Lock at 2, mask 5 is grabbed as 5, 7, 21 and
    // 23.
    const unsigned locks[] = {0u, LockMask, num_lock, LockMask | num_lock};

    auto ungrab = [&](const Grab& g) {
      for (unsigned lock : locks) XUngrabKey(dpy, g.keycode, g.mask | lock, root);
    };
    auto handle = [&](Request& r) -> bool {
      Status status;
      if (r.kind == Request::Kind::Stop) {
        r.done->set_value({});
        return false;
      }
      if (!dpy) {
        status = std::unexpected(failure);
      } else if (r.kind == Request::Kind::UnregisterAll) {
        for (const Grab& g : grabs) ungrab(g);
        grabs.clear();
        XSync(dpy, False);
      } else {
        status = grab(dpy, root, locks, r, grabs);
      }
      r.done->set_value(status);
      return true;
    };

    const int x_fd = dpy ? ConnectionNumber(dpy) : -1;
    bool running = true;
    while (running) {
      // The queue is drained even after Stop, so that requests queued behind it are answered too.
      while (auto r = requests.try_recv()) {
        if (!handle(*r)) running = false;
      }
      if (!running) break;
      // Must come after the requests and before the poll: XSync in a request can move events into
      // Xlib's own queue, where the socket no longer shows them.
      while (dpy && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Drops the lock bits: state 23 (Control, Shift, Caps Lock, Num Lock) becomes 5 and equals
        // the mask of Control with Shift.
        const unsigned state = event.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
        // A release is matched by keycode alone, since the user may let go of Control before the
        // letter and the state then no longer equals the mask.
        for (Grab& g : grabs) {
          if (static_cast<int>(event.xkey.keycode) != g.keycode) continue;
          if (event.type == KeyPress && state == g.mask && !g.down) {
            g.down = true;
            (void)fired.send(Fired{g.handler, ShortcutState::Pressed});
          } else if (event.type == KeyRelease && g.down) {
            g.down = false;
            (void)fired.send(Fired{g.handler, ShortcutState::Released});
          }
        }
      }
      // Every request writes wake_ after it is queued: only without it is
      // the queue looked at on a period.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {x_fd, POLLIN, 0}};
      (void)::poll(fds, x_fd >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 500);
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (dpy) {
      for (const Grab& g : grabs) ungrab(g);
      XCloseDisplay(dpy);
    }
    fired = mu::core::Sender<Fired>();  // ends the handlers' thread
  }

  static unsigned num_lock_mask(Display* dpy) {
    unsigned mask = Mod2Mask;
    const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return mask;
    // The map has eight rows of max_keypermod keycodes, and the row number is the modifier's bit.
    // With four per row, index 17 lies in row 4 and gives 1 << 4 = 16, Mod2Mask. Unused slots hold
    // 0, so a missing Num Lock key must not be compared.
    for (int mod = 0; mod < 8; ++mod)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (num && map->modifiermap[mod * map->max_keypermod + i] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
  }

  // Adds to grabs only when the server accepted all four lock variants; on failure the list stays
  // as it was.
  static Status grab(Display* dpy, Window root, const unsigned (&locks)[4], Request& r, std::vector<Grab>& grabs) {
    const auto sym = keysym_of(r.shortcut.key);
    if (!sym) return std::unexpected("the key " + r.shortcut.key + " has no X key");
    const KeyCode code = XKeysymToKeycode(dpy, *sym);
    if (!code) return std::unexpected("no key on this keyboard gives " + r.shortcut.key);
    const unsigned mask = mask_of(r.shortcut.modifiers);
    for (const Grab& g : grabs)
      if (g.keycode == code && g.mask == mask) return std::unexpected("the shortcut is registered already");
    // Checked through XCB: a grab another client holds fails here rather than
    // in Xlib's error handler, which belongs to the whole process.
    xcb_connection_t* conn = XGetXCBConnection(dpy);
    std::vector<xcb_void_cookie_t> cookies;
    for (unsigned lock : locks) {
      cookies.push_back(xcb_grab_key_checked(conn, 1, static_cast<xcb_window_t>(root), static_cast<std::uint16_t>(mask | lock),
                                             code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    // Goes on after a refusal, so that the error of every request is collected and freed.
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
        refused = true;
        std::free(error);
      }
    }
    XSync(dpy, False);
    if (refused) {
      // Some variants may have been granted before another was refused. Ungrabbing one that this
      // client does not hold has no effect.
      for (unsigned lock : locks) XUngrabKey(dpy, code, mask | lock, root);
      XSync(dpy, False);
      return std::unexpected("another program holds the shortcut");
    }
    grabs.push_back(Grab{code, mask, std::make_shared<ShortcutHandler>(std::move(r.handler)), false});
    return {};
  }

  std::optional<std::string> display_;
  std::once_flag started_;
  mu::core::Sender<Request> requests_;
  int wake_ = -1;
  std::jthread runner_;
  std::jthread grabber_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> x11_global_shortcuts(std::optional<std::string> display) {
  return std::make_shared<X11Shortcuts>(std::move(display));
}

}  // namespace murmel::gtk
