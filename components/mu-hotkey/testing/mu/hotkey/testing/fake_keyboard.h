#pragma once
// A scripted keyboard for the hook's rules: the test presses and releases
// keys, the fake keeps the key state that the sweep queries and collects the
// events the hook sends.

#include <map>
#include <memory>
#include <vector>

#include "mu/core/channel.h"
#include "mu/core/keys.h"
#include "mu/core/types.h"
#include "mu/hotkey/hook.h"

namespace mu::hotkey::testing {

class FakeKeyboard final : public Keyboard {
 public:
  explicit FakeKeyboard(core::KeyCombo combo) {
    auto [tx, rx] = core::unbounded<core::HotkeyEvent>();
    events_ = std::move(rx);
    state_.events = std::move(tx);
    state_.combo = combo;
    state_.shared = std::make_shared<SharedCombo>();
    state_.shared->combo = std::move(combo);
  }

  // A physical key goes down (left and right keys count separately, so a key
  // may be down twice) and the hook sees it; returns whether it was swallowed.
  bool press(core::Key key) {
    ++held_[key];
    return handle_key_event(state_, key, true, *this);
  }
  bool release(core::Key key) {
    if (held_[key] > 0) --held_[key];
    return handle_key_event(state_, key, false, *this);
  }
  // The key goes up without the hook seeing it (a secure desktop had the keyboard).
  void release_unseen(core::Key key) {
    if (held_[key] > 0) --held_[key];
  }
  // What set_hotkey_combo does to the shared combination.
  void replace_combo(core::KeyCombo combo) {
    std::lock_guard lock(state_.shared->mutex);
    state_.shared->combo = std::move(combo);
  }
  // The events sent since the last call.
  std::vector<core::HotkeyEvent> take_events() {
    std::vector<core::HotkeyEvent> out;
    while (auto e = events_.try_recv()) out.push_back(*e);
    return out;
  }
  // Drops the receiving side, as a bridge that went away.
  void drop_receiver() { events_ = {}; }

  HookState& state() { return state_; }
  int win_steps() const { return win_steps_; }
  int state_reads() const { return state_reads_; }

  void read_state() override { ++state_reads_; }
  bool is_down(core::Key key) override {
    const auto it = held_.find(key);
    return it != held_.end() && it->second > 0;
  }
  void inject_win_step() override { ++win_steps_; }

 private:
  HookState state_;
  core::Receiver<core::HotkeyEvent> events_;
  std::map<core::Key, int> held_;
  int win_steps_ = 0;
  int state_reads_ = 0;
};

}  // namespace mu::hotkey::testing
