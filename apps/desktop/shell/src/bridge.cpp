/*
 * Two detached threads carry events between the keyboard hook, the engine and the pages. One
 * passes hotkey events to the engine. The other hands engine events to an EventBridge, which first
 * updates the shared state and the recorder badge, then emits the event to the windows, and
 * finally shows or hides the overlay. Both threads hold the app weakly and end when their channel
 * has no more to give.
 */
#include "murmel/bridge.h"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "mu/core/log.h"
#include "murmel/app_state.h"
#include "detached.h"
#include "murmel/logging.h"
#include "murmel/recorder_service.h"

namespace murmel {

namespace log = mu::core::log;
using mu::core::CoreEvent;
using mu::core::SessionState;
namespace event = mu::core::event;

namespace {

constexpr std::string_view kTarget = "murmel_lib::bridge";
constexpr std::string_view kHotkeyThread = "mu-hotkey-bridge";
constexpr std::string_view kEventThread = "mu-event-bridge";

// Starts a bridge thread; false, with the record, when it cannot be had.
template <class F>
bool start_bridge(std::string_view name, F&& body) {
  auto started = start_detached(name, std::forward<F>(body));
  if (!started) log::warn(kTarget, "cannot start bridge thread", {{"error", started.error()}, {"thread", std::string(name)}});
  return started.has_value();
}

// To every window, or to the one labelled `label`.
void emit_core_event(App& app, const CoreEvent& event, std::optional<std::string> label = std::nullopt) {
  if (auto sent = app.desktop().emit("core-event", mu::core::core_event_json(event), std::move(label)); !sent) {
    log::warn(kTarget, "cannot emit core event", {{"error", sent.error()}});
  }
}

}  // namespace

// Starts nothing while no state is managed or when no hook runs, as after a hook that failed in
// bootstrap.
void spawn_hotkey_bridge(const std::shared_ptr<App>& app) {
  auto state = app->state();
  if (!state) return;
  std::optional<mu::core::Receiver<mu::core::HotkeyEvent>> events = state->hotkey.with(
      [](std::unique_ptr<HotkeyHandle>& hotkey) -> std::optional<mu::core::Receiver<mu::core::HotkeyEvent>> {
        if (!hotkey) return std::nullopt;
        return hotkey->events();
      });
  if (!events) return;
  std::weak_ptr<App> weak = app;
  start_bridge(kHotkeyThread,
                 [weak, events = std::move(*events)]() mutable { hotkey_bridge_loop(weak, std::move(events)); });
}

// Without an app or a state an event is taken and dropped and the loop goes on; only the end of
// the channel stops it.
void hotkey_bridge_loop(const std::weak_ptr<App>& app, mu::core::Receiver<mu::core::HotkeyEvent> events) {
  for (;;) {
    auto next = events.recv();
    if (!next) return;
    // The strong pointers last for one turn, so waiting in recv does not keep the app or its state
    // alive.
    auto a = app.lock();
    auto state = a ? a->state() : nullptr;
    if (!state) continue;
    if (auto sent = state->engine.hotkey(*next); !sent) {
      log::warn(kTarget, "dropping hotkey event", {{"error", sent.error().display()}});
    }
  }
}

EventBridge::EventBridge(std::weak_ptr<App> app) : app_(std::move(app)) {}

void EventBridge::handle(const CoreEvent& event) {
  auto app = app_.lock();
  if (!app) return;
  // Recorded before it is emitted: when a page hears of the event and asks back, session_state and
  // running_meeting already reflect it.
  record(*app, event);
  emit_core_event(*app, event);
  overlay(*app, event);
}

// Mirrors state changes and meeting progress in AppState; kinds of event not named below leave it
// as it is. last_segments_ belongs to the bridge and is used without a lock, so one bridge must
// stay on one thread.
void EventBridge::record(App& app, const CoreEvent& event) {
  // Levels arrive every 50 ms while recording: no state, no lock.
  if (std::holds_alternative<event::Level>(event)) return;
  auto state = app.state();
  if (!state) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::State>) {
          state->session_state.set(e.state);
          if (e.state == SessionState::Meeting) {
            // A new meeting: its id is known from its first progress.
            state->running_meeting.store(kNoMeeting);
            state->last_speech_at.set(std::chrono::steady_clock::now());
            show_recorder_badge(app);
            last_segments_ = 0;
          } else if (e.state == SessionState::Idle) {
            state->running_meeting.store(kNoMeeting);
            close_recorder_badge(app);
          }
        } else if constexpr (std::is_same_v<E, event::MeetingProgress>) {
          state->running_meeting.store(e.meeting_id);
          // Only a higher count is taken as new speech: after a start at 0, progress of 3, 3 and 4
          // segments moves last_speech_at at the first and the third.
          if (e.segments > last_segments_) {
            state->last_speech_at.set(std::chrono::steady_clock::now());
            last_segments_ = e.segments;
          }
        } else if constexpr (std::is_same_v<E, event::MeetingEnded>) {
          state->running_meeting.store(kNoMeeting);
          // Only the marked meeting's end clears the mark.
          std::int64_t marked = e.meeting_id;
          // With 7 marked, the end of meeting 7 clears the mark and the end of 8 leaves it. A
          // failed exchange writes the stored value into its first argument, hence the local copy.
          state->meeting_from_call.compare_exchange_strong(marked, kNoMeeting);
        }
      },
      event);
}

// Idle and Meeting schedule the hide; the other states, and a result or an error, show the
// overlay. Both advance the one generation: if a hide is scheduled at 5 and a new dictation shows
// the overlay within 900 ms, the count is 6 and the hide does nothing.
void EventBridge::overlay(App& app, const CoreEvent& event) {
  if (const auto* s = std::get_if<event::State>(&event)) {
    if (s->state == SessionState::Idle || s->state == SessionState::Meeting) {
      schedule_overlay_hide(app, generation_);
    } else {
      place_overlay(app, *generation_);
    }
  } else if (std::holds_alternative<event::Done>(event) || std::holds_alternative<event::NoSpeech>(event) ||
             std::holds_alternative<event::Error>(event)) {
    place_overlay(app, *generation_);
  }
}

// A reloaded page has lost what earlier events told it, so the current session state is sent
// again, to that window alone. The recorder's window also goes back to its expanded 250 × 56, even
// if it was folded.
void on_page_reloaded(App& app, std::string_view label) {
  auto state = app.state();
  if (!state) return;
  emit_core_event(app, event::State{state->session_state.get()}, std::string(label));
  if (label == kRecorderWindow) recorder_resize(app, true);
}

void event_bridge_loop(const std::weak_ptr<App>& app, mu::core::Receiver<CoreEvent> events) {
  // One bridge serves the whole loop, since it keeps the segment count and the overlay generation
  // from one event to the next.
  EventBridge bridge(app);
  for (;;) {
    auto next = events.recv();
    if (!next) return;
    guarded([&] { bridge.handle(*next); });
  }
}

// False when no state is managed yet or the thread cannot be had; the latter is logged by
// start_bridge.
bool start_event_bridge(const std::shared_ptr<App>& app) {
  auto state = app->state();
  if (!state) return false;
  std::weak_ptr<App> weak = app;
  return start_bridge(kEventThread,
                        [weak, events = state->engine.events()]() mutable { event_bridge_loop(weak, std::move(events)); });
}

}  // namespace murmel
