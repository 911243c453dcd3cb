#pragma once
// The meeting half of the worker: started by StartMeeting, ticked in the state
// Meeting, ended by StopMeeting, a failed microphone drain or shutdown.
//
// Start, the tick's level and drain schedule, and the end are complete. The
// pass over the drained audio (process_meeting_audio) keeps time and reports
// progress only: segmenting, recognising, labelling and the echo check of the
// tracks belong there, with the state they need added to MeetingSession.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "mu/core/clock.h"
#include "mu/core/error.h"
#include "mu/core/ports.h"

namespace mu::core {

struct WorkerState;

inline constexpr const char* kMeetingTarget = "mu_core::runtime::meeting";

struct MeetingTrack {
  Samples buffer;            // samples not yet consumed
  std::uint64_t offset = 0;  // samples removed from the front since the meeting started
  bool is_computer = false;
};

struct MeetingSession {
  std::optional<MeetingTrack> microphone;
  std::optional<MeetingTrack> computer;
  Instant started_at;
  Instant last_pump;      // when the last pass began
  Instant last_progress;  // when the last MeetingProgress went out
  std::int64_t meeting_id = 0;
  std::uint64_t segments = 0;  // phrases written so far
};

// Meeting start; the result is the reply. `requester_waiting` is asked once the
// request is acceptable and before the meeting row is created: when nobody
// waits for the reply any more, nothing is started.
Result<std::int64_t> start_meeting(WorkerState& w, std::string_view title,
                                   const std::function<bool()>& requester_waiting);
void meeting_tick(WorkerState& w);
// One pass over newly drained audio; `final` at the end of the meeting.
void process_meeting_audio(WorkerState& w, Samples microphone, Samples computer, bool final);
// Ends the running meeting (MeetingEnded, state Idle); nothing when none runs.
void end_meeting(WorkerState& w);

}  // namespace mu::core
