/*
 * Turns key presses and releases into Pressed, Released and Cancel by comparing the set of held
 * keys with the combination. handle_key_event takes over a replaced combination, drops stale keys,
 * ends a combination this broke, and only then applies the event, so that each decision rests on a
 * corrected set. update_key_state and check_combo_release change the state and return the event;
 * sending is left to handle_key_event and adopt_shared_combo.
 */
#include "mu/hotkey/hook.h"

#include <algorithm>
#include <string>

#include "mu/core/log.h"

namespace mu::hotkey {
namespace log = core::log;
using core::HotkeyEvent;
using core::Key;

namespace {

bool holds_any(const HookState& state, const core::KeyCombo& combo) {
  return std::any_of(combo.begin(), combo.end(), [&](Key k) { return state.pressed.contains(k); });
}

// Drops held keys that went up while the hook did not see it. The key of the
// event at hand is left to the event: a key-state query may already answer
// with the state after it.
void sweep(HookState& state, Key current, Keyboard& keyboard) {
  // With no held key other than the current one there is nothing to drop, which saves the query.
  if (state.pressed.empty() || (state.pressed.size() == 1 && state.pressed.contains(current))) return;
  keyboard.read_state();
  std::erase_if(state.pressed, [&](Key k) { return k != current && !keyboard.is_down(k); });
}

}  // namespace

KeyDecision update_key_state(HookState& state, Key key, bool down) {
  KeyDecision d;
  if (down) {
    // insert reports false for a key already held, which marks an auto-repeat; a repeat must not
    // fire the combination.
    const bool repeat = !state.pressed.insert(key).second;
    if (state.active) {
      if (state.combo.contains(key)) {
        d.swallow = !key.is_modifier();
      } else {
        state.active = false;
        // With Ctrl+Space cancelled by A, letting go of A and Space and pressing Space again would
        // otherwise fire while Ctrl is still down from the first attempt.
        state.wait_release = true;
        d.event = HotkeyEvent::Cancel;
        d.swallow = key == Key::esc();
      }
      return d;
    }
    // Equal sizes and every combination key held mean the two sets are the same: Ctrl+Shift+Space
    // does not fire Ctrl+Space.
    const bool complete = state.pressed.size() == state.combo.size() &&
                          std::all_of(state.combo.begin(), state.combo.end(),
                                      [&](Key k) { return state.pressed.contains(k); });
    if (state.combo.contains(key) && !repeat && !state.wait_release && complete) {
      state.active = true;
      d.event = HotkeyEvent::Pressed;
      d.swallow = !key.is_modifier();
    }
    return d;
  }
  // Read before check_combo_release clears active, so that the key whose release ends the
  // combination is swallowed like its press.
  const bool was_active = state.active;
  state.pressed.erase(key);
  d.event = check_combo_release(state);
  d.swallow = was_active && !key.is_modifier() && state.combo.contains(key);
  return d;
}

std::optional<HotkeyEvent> check_combo_release(HookState& state) {
  std::optional<HotkeyEvent> event;
  if (state.active &&
      std::any_of(state.combo.begin(), state.combo.end(), [&](Key k) { return !state.pressed.contains(k); })) {
    state.active = false;
    event = HotkeyEvent::Released;
  }
  if (state.wait_release && (state.combo.empty() || !holds_any(state, state.combo))) state.wait_release = false;
  return event;
}

bool adopt_shared_combo(HookState& state) {
  core::KeyCombo copy;
  if (state.shared) {
    std::lock_guard lock(state.shared->mutex);
    copy = state.shared->combo;
  } else {
    return false;
  }
  if (copy == state.combo) return false;
  state.combo = std::move(copy);
  if (state.active) (void)state.events.send(HotkeyEvent::Released);
  state.active = false;
  state.wait_release = !state.pressed.empty();
  return true;
}

bool handle_key_event(HookState& state, Key key, bool down, Keyboard& keyboard) {
  adopt_shared_combo(state);
  sweep(state, key, keyboard);
  // A decision carries a single event, so the Released caused by dropped keys has to go out before
  // this key adds its own.
  if (check_combo_release(state) == HotkeyEvent::Released) (void)state.events.send(HotkeyEvent::Released);
  const KeyDecision d = update_key_state(state, key, down);
  if (d.event) {
    if (*d.event == HotkeyEvent::Pressed && state.combo.contains(Key::win())) keyboard.inject_win_step();
    log::debug(kLogTarget, "hotkey event", {{"event", core::debug_name(*d.event)}});
    if (!state.events.send(*d.event)) log::warn(kLogTarget, "hotkey receiver dropped");
  }
  return d.swallow;
}

}  // namespace mu::hotkey
