#include "meeting.h"

#include <chrono>
#include <cmath>

#include "mu/core/log.h"
#include "worker_state.h"

namespace mu::core {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLoopbackPrefix = "loopback:";

}  // namespace

Result<std::int64_t> start_meeting(WorkerState& w, std::string_view title,
                                   const std::function<bool()>& requester_waiting) {
  if (w.state != SessionState::Idle) {
    return fail(CoreError::config("finish the current dictation before starting a meeting"));
  }
  if (!w.ports.meetings) return fail(CoreError::store("meeting storage is not available"));
  if (!requester_waiting()) {
    log::warn(kMeetingTarget, "meeting request expired; nothing started");
    return fail(CoreError::stopped());
  }

  auto id = w.ports.meetings->open_meeting(title);
  if (!id) return fail(std::move(id.error()));

  const std::optional<std::string> device = w.settings.meeting_device;
  const bool device_is_computer = device && device->starts_with(kLoopbackPrefix);
  if (auto started = w.ports.microphone->start(device); !started) {
    w.ports.meetings->close_meeting(*id, 0);
    return fail(std::move(started.error()));
  }

  MeetingSession session;
  session.meeting_id = *id;
  session.started_at = session.last_pump = session.last_progress = w.now();
  if (device_is_computer) {
    // The microphone source itself records computer audio.
    session.computer = MeetingTrack{.is_computer = true};
  } else {
    session.microphone = MeetingTrack{.is_computer = false};
    if (w.settings.meeting_computer_audio && w.ports.computer_audio) {
      if (auto loopback = w.ports.computer_audio->start(std::string(kLoopbackPrefix)); loopback) {
        session.computer = MeetingTrack{.is_computer = true};
      } else {
        log::warn(kMeetingTarget, "computer audio is not available; recording the microphone only",
                  {{"error", loopback.error().display()}});
      }
    }
  }
  if (w.ports.labeller) w.ports.labeller->reset();
  log::info(kMeetingTarget, "meeting recording started",
            {{"meeting", *id}, {"computer_audio", session.computer.has_value()}});
  w.meeting = std::move(session);
  set_state(w, SessionState::Meeting);
  return *id;
}

void meeting_tick(WorkerState& w) {
  const Instant now = w.now();
  if (now - w.last_level_at >= milliseconds(50)) {
    w.last_level_at = now;
    float level = w.ports.microphone->level();
    // fmax ignores a not-a-number operand.
    if (w.ports.computer_audio) level = std::fmax(level, w.ports.computer_audio->level());
    emit_event(w, event::Level{level});
  }
  if (!w.meeting) return;
  if (now - w.meeting->last_pump < milliseconds(250)) return;

  auto microphone = w.ports.microphone->drain();
  if (!microphone) {
    log::warn(kMeetingTarget, "meeting audio failed; ending the meeting", {{"error", microphone.error().display()}});
    emit_event(w, error_event(std::move(microphone.error())));
    end_meeting(w);
    return;
  }
  Samples computer;
  if (w.meeting->microphone && w.meeting->computer && w.ports.computer_audio) {
    if (auto drained = w.ports.computer_audio->drain(); drained) computer = std::move(*drained);
  }
  process_meeting_audio(w, std::move(*microphone), std::move(computer), false);
}

void process_meeting_audio(WorkerState& w, Samples /*microphone*/, Samples /*computer*/, bool /*final*/) {
  if (!w.meeting) return;
  MeetingSession& session = *w.meeting;
  const Instant now = w.now();
  session.last_pump = now;
  // Phrase recognition of the tracks is not built yet: a pass writes no
  // phrase, so progress goes out once a second.
  if (now - session.last_progress >= std::chrono::seconds(1)) {
    session.last_progress = now;
    emit_event(w, event::MeetingProgress{session.meeting_id, session.segments, millis_between(session.started_at, now)});
  }
}

void end_meeting(WorkerState& w) {
  if (!w.meeting) return;
  Samples microphone;
  if (auto rest = w.ports.microphone->stop(); rest) microphone = std::move(*rest);
  Samples computer;
  if (w.meeting->microphone && w.meeting->computer && w.ports.computer_audio) {
    if (auto rest = w.ports.computer_audio->stop(); rest) computer = std::move(*rest);
  }
  process_meeting_audio(w, std::move(microphone), std::move(computer), true);

  const MeetingSession session = std::move(*w.meeting);
  w.meeting.reset();
  const std::uint64_t duration_ms = millis_between(session.started_at, w.now());
  if (w.ports.meetings) w.ports.meetings->close_meeting(session.meeting_id, duration_ms);
  log::info(kMeetingTarget, "meeting recording ended",
            {{"meeting", session.meeting_id}, {"segments", session.segments}});
  emit_event(w, event::MeetingEnded{session.meeting_id, session.segments, duration_ms});
  set_state(w, SessionState::Idle);
}

}  // namespace mu::core
