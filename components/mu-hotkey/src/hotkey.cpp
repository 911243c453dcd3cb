/*
 * Starts, changes and stops the hook thread, tied to it by two channels, a combination behind a
 * mutex and an eventfd. start_hotkey blocks on the ready channel, so a service is handed out only
 * after the hook has reported success. Later requests are first stored, as a new combination or a
 * stop request, and then announced through the eventfd.
 */
#include "mu/hotkey/hotkey.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "hook_thread.h"
#include "mu/core/thread.h"

namespace mu::hotkey {

HotkeyService::HotkeyService(core::Receiver<core::HotkeyEvent> events_in, std::shared_ptr<SharedCombo> combo_in,
                             std::jthread thread, int wake_fd)
    : events(std::move(events_in)), combo(std::move(combo_in)), thread_(std::move(thread)), wake_fd_(wake_fd) {}

HotkeyService::~HotkeyService() { shutdown(); }

void HotkeyService::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter still wakes the thread, so a failed write changes nothing.
  (void)!write(wake_fd_, &one, sizeof one);
}

void HotkeyService::shutdown() {
  if (thread_) {
    // The stop request must come before the wake: a thread woken first could find nothing to do
    // and go back to sleep, and join would hang.
    thread_->request_stop();
    wake();
    thread_->join();
    thread_.reset();
  }
  if (wake_fd_ >= 0) {
    // Closed after the join, because the thread polls this descriptor until it ends. The -1 turns
    // later calls of wake and shutdown into no-ops.
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

core::Result<std::unique_ptr<HotkeyService>> start_hotkey(core::KeyCombo combo) {
  auto shared = std::make_shared<SharedCombo>();
  shared->combo = combo;
  auto [events_tx, events_rx] = core::unbounded<core::HotkeyEvent>();
  auto [ready_tx, ready_rx] = core::bounded<ReadyMessage>(1);

  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return core::fail(core::CoreError::hotkey("cannot start hotkey thread: " + std::string(std::strerror(errno))));

  std::jthread thread;
  try {
    thread = core::spawn_named("mu-hotkey", [events = std::move(events_tx), ready = std::move(ready_tx), shared,
                                             combo = std::move(combo), wake_fd](std::stop_token stop) mutable {
      hotkey_thread_main(std::move(stop), std::move(events), std::move(ready), std::move(shared), std::move(combo),
                         wake_fd);
    });
  } catch (const std::system_error& e) {
    close(wake_fd);
    return core::fail(core::CoreError::hotkey("cannot start hotkey thread: " + e.code().message()));
  }

  // The sending end was moved into the thread, so a thread that ends without reporting closes the
  // channel and recv returns empty.
  auto ready = ready_rx.recv();
  if (!ready || !*ready) {
    // The thread no longer uses the eventfd once it has given up, and ends by itself.
    thread.detach();
    close(wake_fd);
    if (!ready) return core::fail(core::CoreError::hotkey("hotkey thread exited early"));
    return core::fail(core::CoreError::hotkey(ready->error()));
  }
  return std::make_unique<HotkeyService>(std::move(events_rx), std::move(shared), std::move(thread), wake_fd);
}

core::Result<void> set_hotkey_combo(HotkeyService& service, core::KeyCombo combo) {
  {
    // The lock ends with this block, before the wake, so the woken thread does not run straight
    // into a held mutex.
    std::lock_guard lock(service.combo->mutex);
    service.combo->combo = std::move(combo);
  }
  service.wake();
  return {};
}

}  // namespace mu::hotkey
