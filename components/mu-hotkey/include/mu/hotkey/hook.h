#pragma once
// The keyboard hook's rules, apart from any window system: which keys it
// believes held, when the dictation combination fires, comes apart or is
// cancelled, and which key events it swallows. The platform side maps its key
// codes to Key values (unmapped codes never reach these functions) and answers
// key-state queries through a Keyboard.
//
// Nothing here logs a key or a character: the hook sees every keystroke of the
// desktop, passwords included.

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "mu/core/channel.h"
#include "mu/core/keys.h"
#include "mu/core/types.h"

namespace mu::hotkey {

inline constexpr const char* kLogTarget = "mu_hotkey::windows_impl";

// The combination shared between the service and the hook thread.
struct SharedCombo {
  std::mutex mutex;
  core::KeyCombo combo;
};

// What the hook asks of the platform while it handles one key event.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Takes the state of every key at once; the is_down calls that follow
  // answer from it.
  virtual void read_state() = 0;
  // Whether any physical key that gives `key` (left or right) is down.
  virtual bool is_down(core::Key key) = 0;
  // Presses and releases a key that means nothing, as the program's own
  // input, so that a lone tap of the logo key does not open the desktop's menu.
  virtual void inject_win_step() = 0;
};

// The hook thread's own state; touched by that thread alone.
struct HookState {
  core::Sender<core::HotkeyEvent> events;
  core::KeyCombo combo;           // the hook's own copy
  std::set<core::Key> pressed;    // keys the hook believes held
  bool active = false;            // Pressed sent, no Released or Cancel since
  bool wait_release = false;      // no firing until none of combo's keys is held
  std::shared_ptr<SharedCombo> shared;
};

struct KeyDecision {
  bool swallow = false;
  std::optional<core::HotkeyEvent> event;

  bool operator==(const KeyDecision&) const = default;
};

// The state change of one key event; sends nothing.
KeyDecision update_key_state(HookState& state, core::Key key, bool down);
// Ends a held combination one of whose keys is no longer in `pressed`
// (giving Released), and ends the wait once none of its keys is held.
std::optional<core::HotkeyEvent> check_combo_release(HookState& state);

// Takes over the shared combination when it differs from the hook's copy. A
// combination that was held gets Released (sent at once, the send's failure
// ignored) so that a recording in hold mode does not run on; the new one may
// fire only once none of the keys held now is down. Returns whether it changed.
bool adopt_shared_combo(HookState& state);

// One key event of the desktop, after the platform mapped it: takes over a
// replaced combination, drops the other held keys that the keyboard reports
// up (sending Released first when that ends a held combination), updates the
// state, sends the resulting event (after the Win step when it is Pressed and
// the combination has Win) and returns whether the event must be swallowed.
bool handle_key_event(HookState& state, core::Key key, bool down, Keyboard& keyboard);

}  // namespace mu::hotkey
