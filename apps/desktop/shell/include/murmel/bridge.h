#pragma once
// The two bridges of the engine: hotkey events from the keyboard hook to the
// worker ("mu-hotkey-bridge"), and the worker's events to the application
// state, the recorder badge, the pages ("core-event") and the overlay
// ("mu-event-bridge").

#include <cstdint>
#include <memory>
#include <string_view>

#include "mu/core/channel.h"
#include "mu/core/types.h"
#include "murmel/app.h"
#include "murmel/overlay.h"

namespace murmel {

// Starts a detached "mu-hotkey-bridge" over a clone of the running hook's
// events; nothing (no thread, no record) without a hook.
void spawn_hotkey_bridge(const std::shared_ptr<App>& app);
// Passes every event to the worker until the channel closes; a refused one is
// logged "dropping hotkey event" and the loop goes on.
void hotkey_bridge_loop(const std::weak_ptr<App>& app, mu::core::Receiver<mu::core::HotkeyEvent> events);

// The event bridge's own state and its one step per event.
class EventBridge {
 public:
  explicit EventBridge(std::weak_ptr<App> app);

  // State side effects, then "core-event", then the overlay.
  void handle(const mu::core::CoreEvent& event);

  const OverlayGeneration& overlay_generation() const { return generation_; }
  std::uint64_t last_segments() const { return last_segments_; }

 private:
  void record(App& app, const mu::core::CoreEvent& event);
  void overlay(App& app, const mu::core::CoreEvent& event);

  std::weak_ptr<App> app_;
  OverlayGeneration generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t last_segments_ = 0;
};

// For a page that started afresh after its web process ended: the session
// state as a "core-event" to its window, and for the recorder badge, whose
// page starts open, the badge opened to match.
void on_page_reloaded(App& app, std::string_view label);

// Handles every event until the channel closes, then ends quietly.
void event_bridge_loop(const std::weak_ptr<App>& app, mu::core::Receiver<mu::core::CoreEvent> events);
// Starts a detached "mu-event-bridge" over a clone of the registered state's
// event receiver. False, with a record, when the thread cannot be started.
bool start_event_bridge(const std::shared_ptr<App>& app);

}  // namespace murmel
