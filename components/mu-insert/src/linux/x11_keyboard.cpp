#include "x11_keyboard.h"
#include "x11_clipboard.h"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace mu::insert::x11 {
namespace {
// Clients read a key's symbol when they handle its event, from the map as it
// is then, which can be seconds after the press for a busy one, and a client
// fetching the map while more changes arrive can miss those. So the symbols
// a stretch of keys needs reach the server in one change ahead of its keys,
// and the map changes again only once the focused window has answered a
// ping sent after the keys already typed (clients handle their events in
// order), or, where the window takes no pings, after a pause. The map is put
// back at the next use of the keyboard once the clients have had time, or
// when the keyboard is closed.
constexpr std::size_t kRotation = 64;
constexpr auto kReuseGap = std::chrono::milliseconds(40);
constexpr auto kCatchUpWait = std::chrono::seconds(5);
constexpr auto kRestoreAfter = std::chrono::seconds(5);
}  // namespace

unsigned long keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000ul + c;
}

std::expected<std::unique_ptr<X11Keyboard>, std::string> X11Keyboard::open() {
  ignore_x_errors();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected("cannot open the display");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return std::unexpected("the display has no XTest extension");
  }
  std::unique_ptr<X11Keyboard> k(new X11Keyboard);
  k->d_ = d;
  k->wm_protocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
  k->net_wm_ping_ = XInternAtom(d, "_NET_WM_PING", False);

  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (syms) {
    // Spare keys from the top, away from the keys a keyboard has. Never the
    // lowest keycode: rxvt-unicode, handling its events late on a busy
    // machine, typed nothing for a symbol given to keycode 8, while a reused
    // spare key typed right.
    for (int code = max_code; code > min_code && k->spare_.size() < kRotation; --code) {
      const KeySym* row = syms + (code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; })) {
        k->spare_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(syms);
  }
  if (XModifierKeymap* mods = XGetModifierMapping(d)) {
    for (int index : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex}) {
      for (int i = 0; i < mods->max_keypermod; ++i) {
        const KeyCode code = mods->modifiermap[index * mods->max_keypermod + i];
        if (code) k->modifier_keys_.push_back(code);
      }
    }
    XFreeModifiermap(mods);
  }
  return k;
}

void X11Keyboard::read_layout() {
  XkbStateRec state{};
  const int group = XkbGetState(d_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return;
  // What a key types in a group, as a client reads its event; a key with
  // fewer groups wraps, as the spare keys (one group) do.
  auto sym = [&](int code, int in_group, unsigned mods) {
    KeySym out = NoSymbol;
    unsigned consumed = 0;
    XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), XkbBuildCoreState(mods, in_group), &consumed, &out);
    return out;
  };
  // The symbols the program gave its spare keys are no part of the layout.
  std::vector<int> codes;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    if (std::find(spare_.begin(), spare_.end(), code) == spare_.end()) codes.push_back(code);
  }
  // What a key types while no modifier is held (the modifier wait comes
  // first and Caps Lock is off for the program's keys) and with Shift.
  // Capitals and the shifted signs need no spare key, so its map rarely
  // changes while a client reads it.
  plain_.clear();
  shifted_.clear();
  for (int code : codes) {
    if (const KeySym s = sym(code, group, 0); s != NoSymbol) plain_.emplace(s, static_cast<KeyCode>(code));
  }
  for (int code : codes) {
    const KeySym s = sym(code, group, ShiftMask);
    if (s != NoSymbol && !plain_.count(s)) shifted_.emplace(s, static_cast<KeyCode>(code));
  }
  // A shortcut's letter the active group lacks (v on a Cyrillic layout) is
  // taken from the first group, as toolkits match shortcuts.
  auto code_of = [&](KeySym wanted) -> KeyCode {
    if (auto it = plain_.find(wanted); it != plain_.end()) return it->second;
    for (int code : codes) {
      if (sym(code, 0, 0) == wanted) return static_cast<KeyCode>(code);
    }
    return 0;
  };
  // A new layout leaves the spare keys without symbols: those they had are
  // given again when needed.
  std::erase_if(mapped_, [&](const auto& given) { return sym(given.first, 0, 0) != given.second; });
  control_ = code_of(XK_Control_L);
  v_ = code_of(XK_v);
  return_ = code_of(XK_Return);
  tab_ = code_of(XK_Tab);
  shift_ = code_of(XK_Shift_L);
  if (!shift_) shifted_.clear();
  XkbFreeKeyboard(xkb, 0, True);
}

X11Keyboard::~X11Keyboard() {
  restore_map();
  XCloseDisplay(d_);
}

X11Keyboard::Key X11Keyboard::key_for(unsigned long keysym, const std::set<KeyCode>& taken) {
  if (auto it = plain_.find(keysym); it != plain_.end()) return {it->second, false};
  if (auto it = shifted_.find(keysym); it != shifted_.end()) return {it->second, true};
  for (const auto& [code, sym] : mapped_) {
    if (sym == keysym) return {code, false};
  }
  // The next spare key no key since the last catch-up, none of this stretch
  // and none held down has typed with.
  for (std::size_t tried = 0; tried < spare_.size(); ++tried) {
    const KeyCode code = spare_[next_spare_++ % spare_.size()];
    const bool held = std::any_of(pressed_.begin(), pressed_.end(), [&](const auto& p) { return p.second.code == code; });
    if (unsettled_.count(code) || taken.count(code) || held) continue;
    mapped_[code] = keysym;
    fresh_.push_back(code);
    return {code, false};
  }
  return {};
}

void X11Keyboard::write_fresh() {
  std::sort(fresh_.begin(), fresh_.end());
  // One change for each run of neighbouring keycodes.
  for (std::size_t at = 0; at < fresh_.size();) {
    std::size_t end = at + 1;
    while (end < fresh_.size() && fresh_[end] == fresh_[end - 1] + 1) ++end;
    std::vector<KeySym> syms;
    for (std::size_t i = at; i < end; ++i) syms.insert(syms.end(), 2, mapped_[fresh_[i]]);
    XChangeKeyboardMapping(d_, fresh_[at], 2, syms.data(), static_cast<int>(end - at));
    at = end;
  }
  fresh_.clear();
}

void X11Keyboard::catch_up() {
  XSync(d_, False);
  if (!focused_window_caught_up()) std::this_thread::sleep_for(kReuseGap);
  unsettled_.clear();
}

Window X11Keyboard::ping_target() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  const Window root = DefaultRootWindow(d_);
  // From the focused window up to the client's top level, the first window
  // that names its protocols.
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d_, w, &protocols, &count)) {
      const bool pings = std::find(protocols, protocols + count, net_wm_ping_) != protocols + count;
      XFree(protocols);
      return pings ? w : None;
    }
    Window root_back = None, parent = None, *children = nullptr;
    unsigned int child_count = 0;
    if (!XQueryTree(d_, w, &root_back, &parent, &children, &child_count)) return None;
    if (children) XFree(children);
    w = parent;
  }
  return None;
}

bool X11Keyboard::focused_window_caught_up() {
  const Window target = ping_target();
  // A window that let one ping go unanswered gets the pause for the rest of
  // the run rather than a wait at every change.
  if (target == None || target == silent_) return false;
  // The answer goes to the root window for its substructure listeners.
  const Window root = DefaultRootWindow(d_);
  XSelectInput(d_, root, SubstructureNotifyMask);
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = target;
  ping.xclient.message_type = wm_protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  ping.xclient.data.l[1] = static_cast<long>(++pings_);
  ping.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(d_, target, False, NoEventMask, &ping);
  XFlush(d_);

  auto is_answer = [&](const XEvent& e) {
    return e.type == ClientMessage && e.xclient.message_type == wm_protocols_ &&
           e.xclient.data.l[0] == static_cast<long>(net_wm_ping_) &&
           e.xclient.data.l[1] == static_cast<long>(pings_) && e.xclient.data.l[2] == static_cast<long>(target);
  };
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpWait;
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      answered = is_answer(e);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd connection{ConnectionNumber(d_), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()) + 1);
  }
  XSelectInput(d_, root, NoEventMask);
  XSync(d_, True);  // and drop what came meanwhile
  if (!answered) silent_ = target;
  return answered;
}

std::size_t X11Keyboard::send(std::span<const KeyStroke> events) {
  if (run_ended_ && std::chrono::steady_clock::now() - typed_at_ > kRestoreAfter) restore_map();
  read_layout();
  std::size_t accepted = 0;
  bool stopped = false;
  while (accepted < events.size() && !stopped) {
    // A stretch of keys whose new symbols go to the server in one change,
    // ahead of them all. It ends before a key that finds no spare key free.
    std::vector<Key> keys;
    std::set<KeyCode> taken;
    for (std::size_t i = accepted; i < events.size(); ++i) {
      const KeyStroke& e = events[i];
      Key key;
      switch (e.key) {
        case KeyStroke::Key::Control: key.code = control_; break;
        case KeyStroke::Key::V: key.code = v_; break;
        case KeyStroke::Key::Return: key.code = return_; break;
        case KeyStroke::Key::Tab: key.code = tab_; break;
        case KeyStroke::Key::Char:
          if (e.down) {
            key = key_for(keysym_for(e.ch), taken);
            if (key.code) pressed_[e.ch] = key;
          } else if (auto it = pressed_.find(e.ch); it != pressed_.end()) {
            key = it->second;
            pressed_.erase(it);
          }
          break;
      }
      if (!key.code) {
        // Out of spare keys: once the window has caught up, every one is
        // free again.
        const bool spare_missing = e.key == KeyStroke::Key::Char && e.down && !spare_.empty();
        if (!spare_missing || (keys.empty() && unsettled_.empty())) stopped = true;
        break;
      }
      keys.push_back(key);
      taken.insert(key.code);
    }
    // Clients read a symbol when they handle its key, so the map changes only
    // once the window has handled the keys already sent.
    if (!fresh_.empty()) {
      if (!unsettled_.empty()) catch_up();
      write_fresh();
    } else if (keys.empty() && !stopped) {
      catch_up();
    }
    const bool unlocked = !keys.empty() && unlock_caps();
    for (const Key& key : keys) {
      const bool down = events[accepted].down;
      bool sent = !(key.shift && down) || XTestFakeKeyEvent(d_, shift_, True, CurrentTime);
      sent = sent && XTestFakeKeyEvent(d_, key.code, down ? True : False, CurrentTime);
      sent = sent && (!(key.shift && !down) || XTestFakeKeyEvent(d_, shift_, False, CurrentTime));
      if (!sent) {
        stopped = true;
        break;
      }
      if (std::find(spare_.begin(), spare_.end(), key.code) != spare_.end()) unsettled_.insert(key.code);
      ++accepted;
    }
    if (unlocked) {
      // A key carries the state the server had when it took the key.
      XSync(d_, False);
      XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    }
  }
  XSync(d_, False);
  return accepted;
}

bool X11Keyboard::unlock_caps() {
  XkbStateRec state{};
  if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success || !(state.locked_mods & LockMask)) return false;
  XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
  return true;
}

void X11Keyboard::end_typing() {
  silent_ = 0;
  typed_at_ = std::chrono::steady_clock::now();
  run_ended_ = true;
}

void X11Keyboard::restore_map() {
  run_ended_ = false;
  if (mapped_.empty()) return;
  KeySym none[1] = {NoSymbol};
  for (const auto& entry : mapped_) XChangeKeyboardMapping(d_, entry.first, 1, none, 1);
  mapped_.clear();
  unsettled_.clear();
  fresh_.clear();
  next_spare_ = 0;
  XSync(d_, False);
}

std::vector<KeyCode> X11Keyboard::held_modifiers() {
  char keys[32];
  XQueryKeymap(d_, keys);
  std::vector<KeyCode> held;
  std::copy_if(modifier_keys_.begin(), modifier_keys_.end(), std::back_inserter(held),
               [&](KeyCode c) { return (keys[c / 8] >> (c % 8)) & 1; });
  return held;
}

bool X11Keyboard::any_held() { return !held_modifiers().empty(); }

void X11Keyboard::release_held() {
  // The server takes the key as up until the user presses it again.
  for (KeyCode c : held_modifiers()) XTestFakeKeyEvent(d_, c, False, CurrentTime);
  XSync(d_, False);
}

}  // namespace mu::insert::x11
