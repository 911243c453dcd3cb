#pragma once
// The platform's hook thread, started by start_hotkey.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "mu/core/channel.h"
#include "mu/core/keys.h"
#include "mu/core/types.h"
#include "mu/hotkey/hook.h"

namespace mu::hotkey {

// Empty when the hook is installed, else the reason it is not.
using ReadyMessage = std::expected<void, std::string>;

// Installs the hook, reports once on `ready`, then handles key events until
// stop is requested; each write to wake_fd makes it look at the stop request
// and at the shared combination. It never closes wake_fd.
void hotkey_thread_main(std::stop_token stop, core::Sender<core::HotkeyEvent> events,
                        core::Sender<ReadyMessage> ready, std::shared_ptr<SharedCombo> shared,
                        core::KeyCombo combo, int wake_fd);

}  // namespace mu::hotkey
