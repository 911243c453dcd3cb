#pragma once
// The worker's own state, private to its thread, and the operations that the
// dictation session and the meeting recorder use on it.

#include <memory>
#include <optional>

#include "meeting.h"
#include "mu/core/channel.h"
#include "mu/core/clock.h"
#include "mu/core/dictation.h"
#include "mu/core/ports.h"
#include "mu/core/settings.h"
#include "mu/core/types.h"

namespace mu::core {

inline constexpr const char* kRuntimeTarget = "mu_core::runtime";

struct WorkerState {
  Sender<CoreEvent> events;
  Settings settings;
  EnginePorts ports;
  std::shared_ptr<Clock> clock;
  SessionState state = SessionState::Idle;
  std::optional<LiveTranscript> live;  // none when live recognition is off or has failed
  std::optional<Instant> recording_started_at;
  Instant last_level_at;  // not reset by a new recording
  Instant last_live_at;   // the end of the last live step, or the recording's start
  std::optional<MeetingSession> meeting;

  Instant now() const { return clock->now(); }
};

// Puts the event on the queue without waiting; drops it (with a debug record
// when the queue is full) when it cannot be queued.
void emit_event(WorkerState& w, CoreEvent event);
// Logs, stores and reports a change of state; nothing for the state already held.
void set_state(WorkerState& w, SessionState state);
// Ends a dictation with an Error event and the state Idle.
void fail_dictation(WorkerState& w, CoreError error);
// A request for the settings' model and language as they stand.
ModelRequest model_request(const Settings& settings);

// The dictation session.
void start_dictation(WorkerState& w);
void cancel_dictation(WorkerState& w);
// Returns with the state Idle.
void finish_dictation(WorkerState& w);
void recording_tick(WorkerState& w);

}  // namespace mu::core
