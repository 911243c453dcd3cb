#pragma once
// The global dictation hotkey: a keyboard hook on its own thread "mu-hotkey"
// that reports Pressed when the whole combination goes down, Released when it
// comes apart and Cancel when another key goes down while it is held. While
// the combination is held its non-modifier keys are swallowed.

#include <memory>
#include <optional>
#include <thread>

#include "mu/core/channel.h"
#include "mu/core/error.h"
#include "mu/core/keys.h"
#include "mu/core/types.h"
#include "mu/hotkey/hook.h"

namespace mu::hotkey {

// The handle of the running hook. Destroying it runs shutdown().
class HotkeyService {
 public:
  HotkeyService(core::Receiver<core::HotkeyEvent> events, std::shared_ptr<SharedCombo> combo, std::jthread thread,
                int wake_fd);
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  // Stops the hook thread and waits for it; the events channel is closed
  // afterwards. Safe to call more than once.
  void shutdown();

  // The hook's events; unbounded, so the hook never waits for the reader.
  core::Receiver<core::HotkeyEvent> events;
  std::shared_ptr<SharedCombo> combo;

 private:
  friend core::Result<void> set_hotkey_combo(HotkeyService& service, core::KeyCombo combo);
  void wake();

  std::optional<std::jthread> thread_;  // empty once joined
  int wake_fd_ = -1;                    // an eventfd the hook thread polls
};

// Starts the hook thread and returns once the hook is installed or has failed.
// Fails with Hotkey "cannot start hotkey thread: <reason>", "hotkey thread
// exited early" or "cannot install keyboard hook: <reason>".
core::Result<std::unique_ptr<HotkeyService>> start_hotkey(core::KeyCombo combo);

// Replaces the combination; the hook moves its grabs at once and uses it from
// the next key event. Always succeeds.
core::Result<void> set_hotkey_combo(HotkeyService& service, core::KeyCombo combo);

}  // namespace mu::hotkey
