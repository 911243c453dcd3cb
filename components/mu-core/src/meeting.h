#pragma once
// The meeting half of the worker: started by StartMeeting, ticked in the state
// Meeting, ended by StopMeeting, a failed microphone drain or shutdown. Every
// 250 ms a pass segments and recognises the new audio of both tracks, labels
// computer-audio phrases by voice, drops microphone phrases that echo what the
// loudspeakers played, and writes the rest through the meeting sink.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The current run of failed recognitions; 0 after a pass that worked.
  std::uint32_t failed_passes = 0;
  Instant last_failure_log;
  std::uint64_t dropped_since_log = 0;  // samples dropped while failing, not yet logged
  std::optional<Instant> last_drop_log;
};

// One recognised phrase of a track.
struct TrackPhrase {
  std::string text;          // trimmed, with a letter or digit
  Samples samples;           // the phrase's own samples as recorded, not boosted
  std::uint64_t start_ms = 0;  // from the start of the track
};

struct RecentComputerPhrase {
  std::uint64_t start_ms = 0;
  std::vector<std::string> words;
};

struct PendingMicPhrase {
  Instant received_at;
  std::string text;
  Samples samples;
  std::uint64_t start_ms = 0;
};

struct MeetingSession {
  std::optional<std::uint32_t> last_speaker;        // the index the labeller gave last
  std::vector<RecentComputerPhrase> recent_computer;  // the last 30 s, for the echo check
  std::vector<PendingMicPhrase> pending_microphone;   // held back for the echo check
  std::optional<MeetingTrack> microphone;
  std::optional<MeetingTrack> computer;
  Instant started_at;
  Instant last_pump;      // when the last pass began
  Instant last_progress;  // when the last MeetingProgress went out
  std::int64_t meeting_id = 0;
  std::uint64_t segments = 0;  // phrases written so far
  bool computer_failure_logged = false;
};

// A microphone phrase is held this long so that the computer phrase it may
// echo, recognised up to a pass later, is known when it is judged.
inline constexpr Duration kMicrophoneHold = std::chrono::milliseconds(1500);
// A span ending closer than this to the end of the buffer may still grow.
inline constexpr std::uint64_t kMeetingMarginSamples = 7'200;
// A track whose recognition keeps failing keeps at most this much audio.
inline constexpr std::uint64_t kFailingTrackSamples = 120 * 16'000;
// Failed passes in a row (2 s) before the user is told.
inline constexpr std::uint32_t kFailuresBeforeError = 8;

// Meeting start; the result is the reply. `requester_waiting` is asked once the
// request is acceptable and before the meeting row is created: when nobody
// waits for the reply any more, nothing is started.
Result<std::int64_t> start_meeting(WorkerState& w, std::string_view title,
                                   const std::function<bool()>& requester_waiting);
void meeting_tick(WorkerState& w);
// One pass over newly drained audio; `final` at the end of the meeting.
void process_meeting_audio(WorkerState& w, Samples microphone, Samples computer, bool final);
// Appends the chunk to the track, recognises its closed spans and consumes what
// is done with. A failure consumes nothing: the audio is tried again next time.
Result<std::vector<TrackPhrase>> process_track(MeetingTrack& track, Samples chunk, SpeechSegmenter& segmenter,
                                               Transcriber& transcriber, const ModelRequest& request, bool boost,
                                               bool final);
// The lower-case words of a text, without the punctuation around them.
std::vector<std::string> phrase_words(std::string_view text);
// Whether a microphone phrase only repeats what the loudspeakers played.
bool is_echo(const std::vector<std::string>& words, std::uint64_t start_ms,
             const std::vector<RecentComputerPhrase>& recent);
// Ends the running meeting (MeetingEnded, state Idle); nothing when none runs.
void end_meeting(WorkerState& w);

}  // namespace mu::core
