#pragma once
// Synthetic keys through XTest's core device (which the hotkey ignores) and
// the modifier state through XQueryKeymap, on one connection used by the
// caller's thread. Keys are looked up in the keyboard's active layout (XKB
// group) as it is at each send. Clients apply Caps Lock, as the server stamps
// it on a key event, to every key's symbol, those given to spare keys too: a
// locked Caps Lock is unlocked while the server takes a stretch of keys and
// locked again before send returns.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mu/insert/platform.h"

using Display = struct _XDisplay;

namespace mu::insert::x11 {

class X11Keyboard final : public Keyboard, public ModifierState {
 public:
  static std::expected<std::unique_ptr<X11Keyboard>, std::string> open();
  ~X11Keyboard() override;

  std::size_t send(std::span<const KeyStroke> events) override;
  void end_typing() override;
  bool any_held() override;
  void release_held() override;

 private:
  struct Key {
    unsigned char code = 0;
    bool shift = false;  // typed with Shift held
  };

  X11Keyboard() = default;
  // Reads the active group and the symbols of the keys that are not spare
  // ones.
  void read_layout();
  // The modifier keys down now.
  std::vector<unsigned char> held_modifiers();
  // The key that gives the keysym on its own or with Shift, giving it to a
  // spare keycode outside `taken` when needed (written by write_fresh); no
  // code when none is free.
  Key key_for(unsigned long keysym, const std::set<unsigned char>& taken);
  // Unlocks Caps Lock when it is locked; whether it was.
  bool unlock_caps();
  // Sends the symbols given to spare keycodes since the last call.
  void write_fresh();
  // Waits until the focused window has handled the keys sent so far, or a
  // pause where it cannot tell; the spare keys are free again after it.
  void catch_up();
  // Gives the borrowed spare keycodes their empty map back.
  void restore_map();
  // The focused window's top level when it answers pings, else 0.
  unsigned long ping_target();
  // Whether the focused window has handled every event sent to it so far,
  // as its answer to a ping shows; false when it takes no pings or does not
  // answer in time.
  bool focused_window_caught_up();

  Display* d_ = nullptr;
  unsigned char control_ = 0, v_ = 0, return_ = 0, tab_ = 0, shift_ = 0;
  // Keysyms of the active group, as typed without a modifier and with Shift
  // (only those no key gives without one).
  std::map<unsigned long, unsigned char> plain_;
  std::map<unsigned long, unsigned char> shifted_;
  std::vector<unsigned char> spare_;              // keycodes without any keysym
  std::vector<unsigned char> fresh_;              // spare keycodes given a keysym the server has yet to get
  std::size_t next_spare_ = 0;
  std::map<unsigned char, unsigned long> mapped_;  // spare keycodes given a keysym
  std::set<unsigned char> unsettled_;               // spare keycodes typed with since the last catch-up
  unsigned long wm_protocols_ = 0, net_wm_ping_ = 0;
  unsigned long pings_ = 0;
  unsigned long silent_ = 0;                        // the window that left a ping of this run unanswered
  std::map<char32_t, Key> pressed_;                 // characters down, by the key that typed them
  std::vector<unsigned char> modifier_keys_;
  std::chrono::steady_clock::time_point typed_at_;
  bool run_ended_ = false;  // the map waits to be put back
};

// The keysym that types a scalar value: the Latin-1 keysym for U+0020 to
// U+007E and U+00A0 to U+00FF, 0x01000000 + the value otherwise.
unsigned long keysym_for(char32_t c);

}  // namespace mu::insert::x11
