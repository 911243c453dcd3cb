/*
 * Records a meeting as a row of spoken segments. start_meeting starts the microphone source, opens
 * the row and puts the session in w.meeting; from then on meeting_tick drains the sources and
 * hands the samples to process_meeting_audio. That pass runs the tracks through process_track,
 * stores computer phrases at once under a speaker label, and holds microphone phrases in
 * pending_microphone until is_echo can compare them with recent_computer. A failed microphone
 * drain ends the meeting, while failed recognition or computer audio lets it go on. end_meeting
 * runs one final pass, which needs the session still in place, and then clears it.
 */
#include "meeting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <unordered_set>

#include "mu/core/dictation.h"
#include "mu/core/log.h"
#include "mu/core/processors.h"
#include "mu/core/unicode.h"
#include "worker_state.h"

namespace mu::core {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLoopbackPrefix = "loopback:";
constexpr std::uint64_t kSilenceKeptSamples = 16'000;
constexpr std::size_t kEchoMinWords = 3;
constexpr std::uint64_t kEchoWindowMs = 4'000;
constexpr float kEchoQuotient = 0.6f;
constexpr std::uint64_t kRecentComputerMs = 30'000;
constexpr Duration kFailureLogEvery = std::chrono::seconds(10);

// Multiplies before dividing, so that parts of a second survive the integer division; what is left
// below a millisecond is cut off.
std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000 / kSampleRate; }

// Moves offset by exactly what leaves the buffer, so offset plus an index into the buffer stays
// the sample's position in the track. The start times in process_track rest on this. A count
// beyond the buffer is cut to its size. Views into the buffer are invalid afterwards.
void consume(MeetingTrack& track, std::uint64_t count) {
  count = std::min<std::uint64_t>(count, track.buffer.size());
  track.buffer.erase(track.buffer.begin(), track.buffer.begin() + static_cast<std::ptrdiff_t>(count));
  track.offset += count;
}

// Bookkeeping of a track whose recognition failed in this pass: the warning
// (first of a run, then every 10 s), one Error event after 2 s of failures, and
// the bound on the audio it keeps.
void track_failed(WorkerState& w, MeetingTrack& track, const CoreError& error, Instant now) {
  ++track.failed_passes;
  // The first failure of a run is logged even when the last warning of an earlier run is less than
  // 10 s old.
  if (track.failed_passes == 1 || now - track.last_failure_log >= kFailureLogEvery) {
    track.last_failure_log = now;
    log::warn(kMeetingTarget, "could not recognise a meeting phrase",
              {{"error", error.display()}, {"passes", track.failed_passes}});
  }
  // Compared for equality, so later failures of the same run raise no further event;
  // track_recovered sets the count back to 0 and a new run can report again.
  if (track.failed_passes == kFailuresBeforeError) emit_event(w, error_event(error));
  if (track.buffer.size() > kFailingTrackSamples) {
    // The oldest samples go. With 1,924,000 samples in the buffer and a bound of 1,920,000, 4,000
    // are dropped, and consume moves the offset so that later phrases keep their true times.
    const std::uint64_t excess = track.buffer.size() - kFailingTrackSamples;
    consume(track, excess);
    track.dropped_since_log += excess;
  }
  // An empty last_drop_log lets the first drop of a run be logged at once; later drops add up in
  // dropped_since_log until 10 s have passed.
  if (track.dropped_since_log > 0 && (!track.last_drop_log || now - *track.last_drop_log >= kFailureLogEvery)) {
    track.last_drop_log = now;
    log::warn(kMeetingTarget, "meeting audio dropped after failed recognition",
              {{"ms", samples_to_ms(track.dropped_since_log)}});
    track.dropped_since_log = 0;
  }
}

void track_recovered(MeetingTrack& track) {
  track.failed_passes = 0;
  track.last_drop_log.reset();
  track.dropped_since_log = 0;
}

// The phrases of one track in this pass; none when there is no such track or
// its recognition failed.
std::vector<TrackPhrase> run_track(WorkerState& w, std::optional<MeetingTrack>& track, Samples chunk,
                                   const ModelRequest& request, bool final, Instant now) {
  if (!track) return {};
  auto phrases = process_track(*track, std::move(chunk), *w.ports.segmenter, *w.ports.transcriber, request,
                               w.settings.boost_quiet_speech, final);
  // process_track has already appended the chunk when it fails, so the audio stays in the track
  // for the next pass and returning no phrases loses nothing here.
  if (!phrases) {
    track_failed(w, *track, phrases.error(), now);
    return {};
  }
  track_recovered(*track);
  return std::move(*phrases);
}

// Labels count from one: index 0 becomes "Speaker 1". Widening before the addition keeps the
// largest index from wrapping to 0.
std::string speaker_label(std::uint32_t index) { return "Speaker " + std::to_string(std::uint64_t{index} + 1); }

}  // namespace

// Splits at whitespace and trims each piece, so punctuation inside a word stays: "Don't, (really)"
// gives "don't" and "really". A piece without a letter or number, such as "--", gives no word.
std::vector<std::string> phrase_words(std::string_view text) {
  std::vector<std::string> words;
  const std::string repaired = repair_utf8(text);
  std::string piece;
  auto flush = [&] {
    // Strip what is neither letter nor number from both ends of the piece.
    std::optional<std::size_t> first;
    std::size_t end = 0, pos = 0;
    while (pos < piece.size()) {
      const std::size_t at = pos;
      const char32_t c = decode_utf8(piece, pos);
      if (is_alphabetic(c) || is_numeric(c)) {
        if (!first) first = at;
        // pos already stands behind the character, so end is exclusive. For "(ok)" first is 1 and
        // end is 3, which cuts out "ok".
        end = pos;
      }
    }
    if (first) words.push_back(to_lower(std::string_view(piece).substr(*first, end - *first)));
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < repaired.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(repaired, pos);
    if (is_whitespace(c)) {
      flush();
    } else {
      piece.append(repaired, at, pos - at);
    }
  }
  // The last word has no whitespace after it to trigger the flush; an empty piece adds nothing.
  flush();
  return words;
}

// Compares the words as a set, without regard to their order. A microphone phrase of fewer than
// three words is not judged an echo, so a short answer such as "Yes" is kept.
bool is_echo(const std::vector<std::string>& words, std::uint64_t start_ms,
             const std::vector<RecentComputerPhrase>& recent) {
  if (words.size() < kEchoMinWords) return false;
  for (const RecentComputerPhrase& entry : recent) {
    // A short far-end phrase ("Okay") would match any sentence that holds its word.
    if (entry.words.size() < kEchoMinWords) continue;
    // The times are unsigned, so the smaller is taken from the larger; the microphone phrase may
    // start before or after the computer phrase.
    const std::uint64_t gap = start_ms > entry.start_ms ? start_ms - entry.start_ms : entry.start_ms - start_ms;
    if (gap > kEchoWindowMs) continue;
    const std::unordered_set<std::string_view> heard(entry.words.begin(), entry.words.end());
    std::size_t shared = 0;
    for (const std::string& word : words) shared += heard.contains(word) ? 1 : 0;
    // Dividing by the shorter list lets a fragment of a longer phrase count as an echo: 5
    // microphone words sharing 3 with a 10-word entry give 3/5 = 0.6, which reaches the limit.
    const float quotient = static_cast<float>(shared) / static_cast<float>(std::min(words.size(), entry.words.size()));
    if (quotient >= kEchoQuotient) return true;
  }
  return false;
}

Result<std::vector<TrackPhrase>> process_track(MeetingTrack& track, Samples chunk, SpeechSegmenter& segmenter,
                                               Transcriber& transcriber, const ModelRequest& request, bool boost,
                                               bool final) {
  track.buffer.insert(track.buffer.end(), chunk.begin(), chunk.end());
  // Taken after the insert, which may move the samples; the buffer must not change again until
  // consume at the end.
  const std::span<const float> buffer(track.buffer);
  const std::vector<SpeechSpan> spans = segmenter.find_speech(buffer);

  std::vector<TrackPhrase> phrases;
  std::optional<std::uint64_t> recognised_end;
  for (const SpeechSpan& span : spans) {
    const std::uint64_t end = std::min<std::uint64_t>(span.end, buffer.size());
    const std::uint64_t start = std::min(span.start, end);
    // With 20,000 samples buffered, a span ending at 13,000 waits (13,000 + 7,200 is more) and one
    // ending at 12,800 is recognised. Leaving the loop relies on spans coming in time order.
    if (!final && end + kMeetingMarginSamples > buffer.size()) break;  // may still be growing
    const std::span<const float> samples = buffer.subspan(start, end - start);
    Result<Transcript> transcript =
        boost ? transcriber.transcribe(boost_quiet(samples), request) : transcriber.transcribe(samples, request);
    // Buffer and offset are still untouched here. Phrases recognised earlier in this call are
    // discarded with the vector and recognised again next time, so they are not stored twice.
    if (!transcript) return fail(std::move(transcript.error()));
    // Set before the text is checked, so a span that gave no usable text is consumed too and not
    // recognised again.
    recognised_end = end;
    std::string text = trim_whitespace(transcript->text);
    if (!has_letter_or_digit(text)) continue;
    phrases.push_back({std::move(text), Samples(samples.begin(), samples.end()),
                       samples_to_ms(track.offset + start)});
  }

  std::uint64_t consumed = 0;
  if (final) {
    consumed = buffer.size();
  } else if (spans.empty()) {
    // Keep the last second whole: speech may be just beginning.
    consumed = buffer.size() > kSilenceKeptSamples ? buffer.size() - kSilenceKeptSamples : 0;
  } else {
    // When no span was closed this is 0 and the whole buffer stays, so a long phrase keeps its
    // beginning until it ends.
    consumed = recognised_end.value_or(0);
  }
  consume(track, consumed);
  return phrases;
}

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

  // The microphone starts first, so that a failed start leaves no meeting row behind.
  const std::optional<std::string> device = w.settings.meeting_device;
  const bool device_is_computer = device && device->starts_with(kLoopbackPrefix);
  if (auto started = w.ports.microphone->start(device); !started) return fail(std::move(started.error()));
  mark_processor_sample();  // as a dictation does
  auto id = w.ports.meetings->open_meeting(title);
  // The microphone is running by now and must be stopped again; the result of stopping is ignored
  // in favour of the storage error.
  if (!id) {
    (void)w.ports.microphone->stop();
    return fail(std::move(id.error()));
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
      // A failure here leaves session.computer empty, which is what makes meeting_tick and
      // end_meeting pass over this source.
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
  // last_pump is set by process_meeting_audio, so the interval runs from the beginning of the
  // previous pass.
  if (now - w.meeting->last_pump < milliseconds(250)) return;

  auto microphone = w.ports.microphone->drain();
  if (!microphone) {
    log::warn(kMeetingTarget, "meeting audio failed; ending the meeting", {{"error", microphone.error().display()}});
    emit_event(w, error_event(std::move(microphone.error())));
    end_meeting(w);
    return;
  }
  Samples computer;
  // Both tracks exist only if computer audio has a source of its own. On a loopback device its
  // samples are in the microphone drain above.
  if (w.meeting->microphone && w.meeting->computer && w.ports.computer_audio) {
    if (auto drained = w.ports.computer_audio->drain(); drained) {
      computer = std::move(*drained);
    } else if (!w.meeting->computer_failure_logged) {
      // Going on is right, but one side of the call is lost from here on.
      w.meeting->computer_failure_logged = true;
      log::warn(kMeetingTarget, "computer audio failed; going on with the microphone",
                {{"error", drained.error().display()}});
    }
  }
  // After a failed computer drain the chunk is empty, but the track still runs, so speech already
  // in its buffer can be recognised.
  process_meeting_audio(w, std::move(*microphone), std::move(computer), false);
}

void process_meeting_audio(WorkerState& w, Samples microphone, Samples computer, bool final) {
  const ModelRequest request = model_request(w.settings);
  if (!w.meeting) return;
  MeetingSession& session = *w.meeting;
  const Instant now = w.now();
  session.last_pump = now;
  // A meeting on a loopback device has one track, fed by the microphone source.
  if (!session.microphone) computer = std::move(microphone);

  std::vector<TrackPhrase> computer_phrases = run_track(w, session.computer, std::move(computer), request, final, now);
  std::vector<TrackPhrase> microphone_phrases =
      run_track(w, session.microphone, std::move(microphone), request, final, now);

  std::uint64_t written = 0;
  // Handled before the microphone phrases are judged below, so an echo recognised in the same pass
  // is found. The words are taken before the text is moved into the store.
  for (TrackPhrase& phrase : computer_phrases) {
    session.recent_computer.push_back({phrase.start_ms, phrase_words(phrase.text)});
    std::optional<std::uint32_t> index;
    if (w.ports.labeller) index = w.ports.labeller->label(phrase.samples);
    if (index) session.last_speaker = index;
    // A phrase the labeller cannot place goes to the speaker named last; "Others" is used until a
    // first index is known.
    const std::optional<std::uint32_t> speaker = index ? index : session.last_speaker;
    if (w.ports.meetings) {
      w.ports.meetings->append_segment(session.meeting_id, phrase.start_ms,
                                       speaker ? speaker_label(*speaker) : std::string("Others"),
                                       std::move(phrase.text));
    }
    ++written;
  }
  for (TrackPhrase& phrase : microphone_phrases) {
    // The hold counts from the pass that recognised the phrase, not from when it was spoken: one
    // received at 10.0 s is judged in the first pass from 11.5 s on, or in the final pass.
    session.pending_microphone.push_back({now, std::move(phrase.text), std::move(phrase.samples), phrase.start_ms});
  }

  std::vector<PendingMicPhrase> ready;
  std::vector<PendingMicPhrase> held;
  for (PendingMicPhrase& pending : session.pending_microphone) {
    (final || now - pending.received_at >= kMicrophoneHold ? ready : held).push_back(std::move(pending));
  }
  session.pending_microphone = std::move(held);
  for (PendingMicPhrase& phrase : ready) {
    if (is_echo(phrase_words(phrase.text), phrase.start_ms, session.recent_computer)) continue;
    if (w.ports.meetings) {
      w.ports.meetings->append_segment(session.meeting_id, phrase.start_ms, std::string("You"),
                                       std::move(phrase.text));
    }
    ++written;
  }

  if (!session.recent_computer.empty()) {
    const std::uint64_t newest = session.recent_computer.back().start_ms;
    // Age is measured against the newest computer phrase, not the clock: with the newest at 95,000
    // ms, entries that start before 65,000 go. Adding on the left avoids an unsigned underflow
    // early in the meeting.
    std::erase_if(session.recent_computer,
                  [newest](const RecentComputerPhrase& p) { return p.start_ms + kRecentComputerMs < newest; });
  }
  session.segments += written;
  // Without new phrases an event still goes out about once a second, so the reported duration
  // moves on.
  if (written > 0 || now - session.last_progress >= std::chrono::seconds(1)) {
    session.last_progress = now;
    emit_event(w, event::MeetingProgress{session.meeting_id, session.segments, millis_between(session.started_at, now)});
  }
}

void end_meeting(WorkerState& w) {
  if (!w.meeting) return;
  Samples microphone;
  // A failed stop leaves the chunk empty; the final pass still handles the audio in the tracks and
  // the held microphone phrases.
  if (auto rest = w.ports.microphone->stop(); rest) microphone = std::move(*rest);
  Samples computer;
  if (w.meeting->microphone && w.meeting->computer && w.ports.computer_audio) {
    if (auto rest = w.ports.computer_audio->stop(); rest) computer = std::move(*rest);
  }
  process_meeting_audio(w, std::move(microphone), std::move(computer), true);

  // Taken out only after the final pass, because process_meeting_audio returns at once when
  // w.meeting is empty.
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
