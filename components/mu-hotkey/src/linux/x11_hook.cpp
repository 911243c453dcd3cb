// The hook on X11. One connection, owned by the hook thread:
// - XInput2 raw key events of every master device feed the rules in hook.h;
//   raw events come regardless of grabs and focus. Those whose source is the
//   "Virtual core XTEST keyboard" are the program's own input and change
//   nothing (the inserter injects only through that device).
// - Passive key grabs in synchronous mode let the hook swallow keys: when a
//   grab freezes the keyboard, the decision taken for that key's raw event
//   either keeps the grab (the key, its repeats and its release reach only us)
//   or replays the key to its window.
// - Keys that arrive through a kept grab but must pass are handed on by
//   injecting them again through XTest.

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hook_thread.h"
#include "mu/core/log.h"

namespace mu::hotkey {
namespace {

namespace log = core::log;
using core::Key;

constexpr int kCodes = 256;
constexpr const char* kOwnDevice = "Virtual core XTEST keyboard";

std::optional<Key> key_for(KeySym sym, bool first_level) {
  if (first_level) {
    switch (sym) {
      case XK_Shift_L:
      case XK_Shift_R: return Key::shift();
      case XK_Control_L:
      case XK_Control_R: return Key::ctrl();
      case XK_Alt_L:
      case XK_Alt_R:
      case XK_Meta_L:
      case XK_Meta_R: return Key::alt();
      case XK_Super_L:
      case XK_Super_R: return Key::win();
      case XK_space: return Key::space();
      case XK_Escape: return Key::esc();
      default: break;
    }
    if (sym >= XK_a && sym <= XK_z) return Key::character(static_cast<char>('A' + (sym - XK_a)));
    if (sym >= XK_A && sym <= XK_Z) return Key::character(static_cast<char>('A' + (sym - XK_A)));
    if (sym >= XK_F1 && sym <= XK_F24) return Key::function(static_cast<std::uint8_t>(1 + (sym - XK_F1)));
  }
  // Digits also from the shifted level: the top row of AZERTY layouts.
  if (sym >= XK_0 && sym <= XK_9) return Key::character(static_cast<char>('0' + (sym - XK_0)));
  return std::nullopt;
}

// What the keyboard mapping means to the hook; rebuilt on MappingNotify.
struct KeyTable {
  std::array<std::optional<Key>, kCodes> key{};  // by keycode
  std::map<Key, std::vector<int>> codes;         // the keycodes of each key
  unsigned alt_mask = Mod1Mask;
  unsigned win_mask = Mod4Mask;
  unsigned num_lock_mask = Mod2Mask;
  int blank_code = 0;  // a keycode without keysyms, for the Win step; 0: none

  unsigned mask_of(Key k) const {
    switch (k.kind) {
      case Key::Kind::Ctrl: return ControlMask;
      case Key::Kind::Shift: return ShiftMask;
      case Key::Kind::Alt: return alt_mask;
      case Key::Kind::Win: return win_mask;
      default: return 0;
    }
  }
};

KeyTable build_table(Display* dpy) {
  KeyTable t;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  max_code = std::min(max_code, kCodes - 1);
  if (max_code < min_code) return t;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (!syms) return t;
  auto sym_at = [&](int code, int level) -> KeySym {
    return level < per ? syms[(code - min_code) * per + level] : NoSymbol;
  };
  auto has_any = [&](int code, std::initializer_list<KeySym> wanted) {
    for (int level = 0; level < per; ++level)
      for (KeySym w : wanted)
        if (sym_at(code, level) == w) return true;
    return false;
  };

  std::bitset<kCodes> in_modmap;
  XModifierKeymap* modmap = XGetModifierMapping(dpy);
  std::optional<unsigned> alt, win, num;
  if (modmap) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < modmap->max_keypermod; ++i) {
        const int code = modmap->modifiermap[mod * modmap->max_keypermod + i];
        if (code < min_code || code > max_code) continue;
        in_modmap.set(static_cast<std::size_t>(code));
        if (mod < Mod1MapIndex) continue;
        const unsigned bit = 1u << mod;
        if (!alt && has_any(code, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R})) alt = bit;
        if (!win && has_any(code, {XK_Super_L, XK_Super_R})) win = bit;
        if (!num && has_any(code, {XK_Num_Lock})) num = bit;
      }
    }
    XFreeModifiermap(modmap);
  }
  if (alt) t.alt_mask = *alt;
  if (win) t.win_mask = *win;
  if (num) t.num_lock_mask = *num;

  for (int code = min_code; code <= max_code; ++code) {
    std::optional<Key> k = key_for(sym_at(code, 0), true);
    if (!k) k = key_for(sym_at(code, 1), false);
    if (k) {
      t.key[static_cast<std::size_t>(code)] = *k;
      t.codes[*k].push_back(code);
    }
    bool blank = !in_modmap.test(static_cast<std::size_t>(code));
    for (int level = 0; blank && level < per; ++level) blank = sym_at(code, level) == NoSymbol;
    if (blank) t.blank_code = code;  // the highest one
  }
  XFree(syms);
  return t;
}

// The key-state queries of one event: one XQueryKeymap for all keys.
class XKeyboard final : public Keyboard {
 public:
  XKeyboard(Display* dpy, const KeyTable& table) : dpy_(dpy), table_(table) {}

  void read_state() override { XQueryKeymap(dpy_, keys_); }
  bool is_down(Key key) override {
    const auto it = table_.codes.find(key);
    if (it == table_.codes.end()) return false;
    for (int code : it->second)
      if (static_cast<unsigned char>(keys_[code / 8]) & (1u << (code % 8))) return true;
    return false;
  }
  void inject_win_step() override {
    if (table_.blank_code == 0) return;
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(table_.blank_code), True, CurrentTime);
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(table_.blank_code), False, CurrentTime);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
  const KeyTable& table_;
  char keys_[32] = {};
};

class X11Hook {
 public:
  X11Hook(Display* dpy, int xi_opcode, int own_device, HookState state)
      : dpy_(dpy), conn_(XGetXCBConnection(dpy)), root_(DefaultRootWindow(dpy)), xi_opcode_(xi_opcode),
        own_device_(own_device), state_(std::move(state)) {
    // Xlib speaks XKB, so keymap changes come as XKB events rather than
    // core MappingNotify.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                      XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    } else {
      xkb_event_ = -1;
    }
    table_ = build_table(dpy_);
  }

  ~X11Hook() {
    ungrab_all();
    XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
  }

  void select_raw_events() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy_, root_, &mask, 1);
  }

  // Grabs the combination's keys (a refusal is logged, not fatal) and waits
  // until the server has them. Unchanged grabs are left alone: the inserter
  // changes the keymap with every character it types.
  void grab(const core::KeyCombo& combo) {
    grabbed_combo_ = combo;
    std::vector<std::pair<int, unsigned>> wanted;  // keycode, modifiers
    if (!combo.empty()) {
      unsigned mods = 0;
      std::vector<Key> keys;
      for (Key k : combo) {
        if (k.is_modifier()) {
          mods |= table_.mask_of(k);
        } else {
          keys.push_back(k);
        }
      }
      if (!combo.contains(Key::esc())) keys.push_back(Key::esc());
      const unsigned locks[] = {0u, LockMask, table_.num_lock_mask, LockMask | table_.num_lock_mask};
      for (Key k : keys) {
        const auto it = table_.codes.find(k);
        if (it == table_.codes.end()) continue;
        for (int code : it->second)
          for (unsigned lock : locks) wanted.emplace_back(code, mods | lock);
      }
    }
    if (wanted == wanted_) return;
    ungrab_all();
    wanted_ = wanted;

    // Checked through XCB: a refusal comes back here instead of going to
    // Xlib's error handler, which is the whole process's.
    std::vector<xcb_void_cookie_t> cookies;
    for (auto [code, mods] : wanted) {
      cookies.push_back(xcb_grab_key_checked(conn_, 0, static_cast<xcb_window_t>(root_),
                                             static_cast<std::uint16_t>(mods), static_cast<xcb_keycode_t>(code),
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    }
    bool refused = false;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookies[i])) {
        refused = true;
        free(error);
      } else {
        grabs_.push_back(wanted[i]);
      }
    }
    XSync(dpy_, False);
    if (refused) log::warn(kLogTarget, "hotkey keys cannot be swallowed", {{"combo", core::format_hotkey(combo)}});
  }

  // Runs until stop is requested (seen on a write to wake_fd).
  void run(const std::stop_token& stop, int wake_fd) {
    const int x_fd = ConnectionNumber(dpy_);
    while (!stop.stop_requested()) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake_fd, &count, sizeof count);
        if (stop.stop_requested()) break;
        // A replaced combination is taken over now, not at the next key, so
        // that its grabs move and a held one is released at once.
        if (adopt_shared_combo(state_)) grab(state_.combo);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        // The server went away; XPending reports it through Xlib's handler.
        XPending(dpy_);
      }
    }
  }

 private:
  void ungrab_all() {
    for (auto [code, mods] : grabs_) XUngrabKey(dpy_, code, mods, root_);
    grabs_.clear();
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case GenericEvent:
        if (ev.xcookie.extension == xi_opcode_ && XGetEventData(dpy_, &ev.xcookie)) {
          if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            on_raw(raw->detail, ev.xcookie.evtype == XI_RawKeyPress, raw->sourceid);
          }
          XFreeEventData(dpy_, &ev.xcookie);
        }
        break;
      case KeyPress: on_core_press(static_cast<int>(ev.xkey.keycode)); break;
      case KeyRelease: on_core_release(static_cast<int>(ev.xkey.keycode)); break;
      case MappingNotify:
        if (ev.xmapping.request != MappingPointer) {
          XRefreshKeyboardMapping(&ev.xmapping);
          remap();
        }
        break;
      default:
        if (ev.type == xkb_event_) {
          const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(ev);
          if (xkb.xkb_type == XkbMapNotify || xkb.xkb_type == XkbNewKeyboardNotify) remap();
        }
        break;
    }
  }

  void remap() {
    table_ = build_table(dpy_);
    grab(state_.combo);
  }

  void on_raw(int code, bool down, int source) {
    if (code < 0 || code >= kCodes) return;
    const auto c = static_cast<std::size_t>(code);
    if (source == own_device_) {
      if (down) swallow_[c] = false;
      return;
    }
    const bool swallow = on_user_key(code, down);
    if (down) swallow_[c] = swallow;
  }

  // A key event of the user's, from a raw event or, while a kept grab lasts
  // (the grabbing client gets no raw events then), from the grab.
  bool on_user_key(int code, bool down) {
    const auto c = static_cast<std::size_t>(code);
    if (!down && handed_on_[c]) {
      // The injected press of a handed-on key is still down on the XTest
      // device; without this release its next injection would be dropped.
      handed_on_[c] = false;
      XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), False, CurrentTime);
      XFlush(dpy_);
    }
    const std::optional<Key> key = table_.key[c];
    if (!key) return false;
    XKeyboard keyboard(dpy_, table_);
    const bool swallow = handle_key_event(state_, *key, down, keyboard);
    if (state_.combo != grabbed_combo_) grab(state_.combo);
    return swallow;
  }

  // Core key events reach this client only through its grabs.
  void on_core_press(int code) {
    if (code < 0 || code >= kCodes) return;
    const auto c = static_cast<std::size_t>(code);
    if (!held_grab_) {
      // A passive grab has just frozen the keyboard on this key: the decision
      // taken for its raw event applies.
      if (swallow_[c]) {
        XAllowEvents(dpy_, AsyncKeyboard, CurrentTime);
        held_grab_ = code;
      } else {
        XAllowEvents(dpy_, ReplayKeyboard, CurrentTime);
      }
      XFlush(dpy_);
      return;
    }
    if (*held_grab_ == code) return;  // a repeat of the grabbed key
    if (on_user_key(code, true)) return;
    // Another key while the grab lasts, which must pass. Only the freezing
    // event can be replayed, so the key goes out again through XTest; the
    // keyboard already holds it down, hence the release before the press.
    XUngrabKeyboard(dpy_, CurrentTime);
    held_grab_.reset();
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), False, CurrentTime);
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), True, CurrentTime);
    handed_on_[c] = true;
    XFlush(dpy_);
  }

  void on_core_release(int code) {
    if (code < 0 || code >= kCodes || !held_grab_) return;
    on_user_key(code, false);
    // The server ends a grab that a key press started when that key goes up.
    if (*held_grab_ == code) held_grab_.reset();
  }

  Display* dpy_;
  xcb_connection_t* conn_;
  Window root_;
  int xi_opcode_;
  int xkb_event_ = -1;
  int own_device_;
  HookState state_;
  KeyTable table_;
  core::KeyCombo grabbed_combo_;
  std::vector<std::pair<int, unsigned>> wanted_;  // keycode, modifiers
  std::vector<std::pair<int, unsigned>> grabs_;   // those of wanted_ the server granted
  std::bitset<kCodes> swallow_;                  // the decision of each key's last raw press
  std::bitset<kCodes> handed_on_;
  std::optional<int> held_grab_;  // the key whose grab is kept until it goes up
};

std::optional<int> find_own_device(Display* dpy) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
  std::optional<int> id;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strcmp(devices[i].name, kOwnDevice) == 0) {
      id = devices[i].deviceid;
    }
  }
  if (devices) XIFreeDeviceInfo(devices);
  return id;
}

// The connection with the extensions the hook needs, or why it cannot be had.
std::expected<std::pair<Display*, std::pair<int, int>>, std::string> open_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = XDisplayName(nullptr);
    return std::unexpected("cannot open X display \"" + std::string(name ? name : "") + "\"");
  }
  auto give_up = [&](std::string why) {
    XCloseDisplay(dpy);
    return std::unexpected(std::move(why));
  };
  int xi_opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode, &event, &error)) {
    return give_up("the X server has no XInput extension");
  }
  int major = 2, minor = 1;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return give_up("the X server has no XInput 2.1");
  }
  int test_major = 0, test_minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &test_major, &test_minor)) {
    return give_up("the X server has no XTEST extension");
  }
  const std::optional<int> own = find_own_device(dpy);
  if (!own) return give_up("the X server has no \"Virtual core XTEST keyboard\"");
  return std::pair{dpy, std::pair{xi_opcode, *own}};
}

}  // namespace

void hotkey_thread_main(std::stop_token stop, core::Sender<core::HotkeyEvent> events,
                        core::Sender<ReadyMessage> ready, std::shared_ptr<SharedCombo> shared,
                        core::KeyCombo combo, int wake_fd) {
  auto opened = open_display();
  if (!opened) {
    (void)ready.send(std::unexpected("cannot install keyboard hook: " + opened.error()));
    return;
  }
  Display* dpy = opened->first;
  {
    HookState state;
    state.events = std::move(events);
    state.combo = combo;
    state.shared = std::move(shared);
    X11Hook hook(dpy, opened->second.first, opened->second.second, std::move(state));
    // Repeats of a grabbed key then come as presses alone.
    XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    hook.select_raw_events();
    hook.grab(combo);
    XSync(dpy, False);  // the server has the selection and the grabs before anyone is told
    (void)ready.send(ReadyMessage{});
    hook.run(stop, wake_fd);
  }
  XCloseDisplay(dpy);
  log::debug(kLogTarget, "hotkey thread stopped");
}

}  // namespace mu::hotkey
