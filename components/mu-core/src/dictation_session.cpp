// One dictation on the worker thread: start, live recognition while the key is
// held, cancel, and finishing from the stopped recording to the inserted text.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "mu/core/dictation.h"
#include "mu/core/log.h"
#include "mu/core/processors.h"
#include "mu/core/unicode.h"
#include "worker_state.h"

namespace mu::core {
namespace {

using std::chrono::milliseconds;

// Clamps the end first and then the start to that end, so the subtraction cannot wrap. With 1,000
// samples, a span of 900 to 1,200 gives the last 100, and one starting at 1,100 gives none.
std::span<float> span_samples(std::span<float> samples, const SpeechSpan& span) {
  const std::uint64_t end = std::min<std::uint64_t>(span.end, samples.size());
  const std::uint64_t start = std::min(span.start, end);
  return samples.subspan(start, end - start);
}

// Stops at the largest value instead of wrapping: a huge minimum length from the settings would
// otherwise turn into a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The common exit for a recording that is too short, has no usable text, or has nothing left after
// cleaning. It is not an error; NoSpeech goes out before the state returns to Idle.
void no_speech(WorkerState& w) {
  log::info(kRuntimeTarget, "dictation produced no speech");
  emit_event(w, event::NoSpeech{});
  set_state(w, SessionState::Idle);
}

}  // namespace

// Keeps text made only of punctuation or symbols, such as "...", from counting as speech.
bool has_letter_or_digit(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    if (is_alphabetic(c) || is_numeric(c)) return true;
  }
  return false;
}

void boost_quiet_in_place(std::span<float> samples) {
  // A comparison, not std::fmax (a library call per sample): a not-a-number
  // sample compares false and is skipped all the same.
  float peak = 0.0f;
  for (float s : samples) {
    const float level = std::fabs(s);
    peak = level > peak ? level : peak;
  }
  // A peak below 0.005 is left alone, and one of 0.25 or more is loud enough already. Between them
  // the peak is raised towards 0.5, at most eightfold: 0.1 gets a gain of 5 and ends at 0.5, while
  // 0.02 would need 25, gets 8 and ends at 0.16.
  if (peak >= 0.005f && peak < 0.25f) {
    const float gain = std::min(0.5f / peak, 8.0f);
    for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
  }
}

// The copying form, for callers whose samples must stay as they are.
Samples boost_quiet(std::span<const float> samples) {
  Samples out(samples.begin(), samples.end());
  boost_quiet_in_place(out);
  return out;
}

// Recognises one span and adds the result to `live`. With `boost` the caller's samples are
// overwritten. A failed recognition leaves `live` untouched.
Result<void> recognise_segment(LiveTranscript& live, std::span<float> samples, Transcriber& transcriber,
                               const ModelRequest& request, bool boost) {
  // In place: a copy of a long recording costs milliseconds after the release.
  if (boost) boost_quiet_in_place(samples);
  Result<Transcript> transcript = transcriber.transcribe(samples, request);
  if (!transcript) return fail(std::move(transcript.error()));
  // Counted even when the text is dropped below, so this is the length of the speech recognised,
  // not of the speech that gave text.
  live.speech_samples += samples.size();
  std::string text = trim_whitespace(transcript->text);
  if (has_letter_or_digit(text)) live.texts.push_back(std::move(text));
  // The first language detected holds for the whole dictation; later spans do not change it.
  if (!live.language) live.language = std::move(transcript->language);
  return {};
}

// Recognises the spans that are complete so far. The snapshot starts at live.offset and span
// positions are relative to it. After a failure `live` may hold texts that the offset does not
// cover yet, so the caller has to drop it.
Result<void> live_step(LiveTranscript& live, AudioSource& source, SpeechSegmenter& segmenter,
                       Transcriber& transcriber, const ModelRequest& request, bool boost) {
  auto snapshot = source.snapshot(live.offset);
  if (!snapshot) return fail(std::move(snapshot.error()));
  if (snapshot->empty()) return {};
  std::uint64_t consumed = 0;
  for (const SpeechSpan& span : segmenter.find_speech(*snapshot)) {
    if (span.end + kLiveMarginSamples > snapshot->size()) break;  // may still be growing
    if (auto done = recognise_segment(live, span_samples(*snapshot, span), transcriber, request, boost); !done) {
      return done;
    }
    // Only the end of the last recognised span counts as consumed. A span held back by the margin
    // is therefore seen again, in full, by the next step or by finish_live.
    consumed = span.end;
  }
  live.offset += consumed;
  return {};
}

// Recognises what the live steps left over. Here live.offset indexes the whole recording, and no
// margin is kept because nothing can grow any more. An offset at or past the end leaves nothing to
// do.
Result<LiveTranscript> finish_live(LiveTranscript live, std::span<float> samples,
                                   SpeechSegmenter& segmenter, Transcriber& transcriber,
                                   const ModelRequest& request, bool boost) {
  const std::span<float> rest = live.offset < samples.size() ? samples.subspan(live.offset) : std::span<float>{};
  for (const SpeechSpan& span : segmenter.find_speech(rest)) {
    if (auto done = recognise_segment(live, span_samples(rest, span), transcriber, request, boost); !done) {
      return fail(std::move(done.error()));
    }
  }
  return live;
}

// The microphone starts first, so a failure leaves before any recording state is set up.
void start_dictation(WorkerState& w) {
  if (auto started = w.ports.microphone->start(w.settings.input_device); !started) {
    fail_dictation(w, std::move(started.error()));
    return;
  }
  // The recognitions to come measure the free processors over the recording,
  // so the one after the release does not wait for a window of its own.
  mark_processor_sample();
  w.live.reset();
  if (w.settings.live_transcribe) w.live.emplace();
  // Both times get the same instant, so the first live step comes no sooner than 250 ms into the
  // recording.
  w.last_live_at = w.recording_started_at.emplace(w.now());
  set_state(w, SessionState::Recording);
}

// The recording and any error from stopping are dropped, and no NoSpeech event is sent: the user
// sees only the return to Idle.
void cancel_dictation(WorkerState& w) {
  w.live.reset();
  (void)w.ports.microphone->stop();
  w.recording_started_at.reset();
  set_state(w, SessionState::Idle);
}

void recording_tick(WorkerState& w) {
  Instant now = w.now();
  // Compares whole seconds: with a limit of 600, a recording of 599,999 ms goes on and one of
  // 600,000 ms is finished as if the key had been released.
  if (w.recording_started_at &&
      millis_between(*w.recording_started_at, now) / 1000 >= w.settings.max_recording_secs) {
    log::warn(kRuntimeTarget, "recording limit reached");
    finish_dictation(w);
    // The microphone has been stopped by now, so the level and live steps below must not run.
    return;
  }
  if (now - w.last_level_at >= milliseconds(50)) {
    w.last_level_at = now;
    emit_event(w, event::Level{w.ports.microphone->level()});
  }
  if (w.live && now - w.last_live_at >= milliseconds(250)) {
    auto stepped = live_step(*w.live, *w.ports.microphone, *w.ports.segmenter, *w.ports.transcriber,
                             model_request(w.settings), w.settings.boost_quiet_speech);
    if (!stepped) {
      log::warn(kRuntimeTarget, "live recognition stopped; finishing after release instead",
                {{"error", stepped.error().display()}});
      // Partial results go too. finish_dictation then starts from an empty transcript and
      // recognises the whole recording, so no text is lost or doubled.
      w.live.reset();
    }
    // The clock is read again so that the 250 ms count from the end of the recognition; a slow one
    // would otherwise be followed by the next at once.
    w.last_live_at = w.now();
  }
}

// Runs stop, recognition, cleaning, insertion and history in that order on the worker thread. Each
// early return goes through fail_dictation or no_speech.
void finish_dictation(WorkerState& w) {
  const Instant t0 = w.now();
  // Moved out at the start, so that no exit below leaves an old transcript in the worker state.
  std::optional<LiveTranscript> live = std::exchange(w.live, std::nullopt);
  w.recording_started_at.reset();
  set_state(w, SessionState::Transcribing);

  auto recording = w.ports.microphone->stop();
  if (!recording) {
    fail_dictation(w, std::move(recording.error()));
    return;
  }
  // At 16 samples per ms, a minimum of 300 ms asks for 4,800 samples.
  if (recording->size() < saturating_mul(w.settings.min_recording_ms, kSamplesPerMs)) {
    log::debug(kRuntimeTarget, "recording too short, ignored");
    no_speech(w);
    return;
  }
  // A text is on its way: the inserter looks at the focused field while the
  // recognition runs (a tap too short to count costs it nothing).
  w.ports.inserter->prepare();

  const ModelRequest request = model_request(w.settings);
  auto transcript = finish_live(live ? std::move(*live) : LiveTranscript{}, *recording, *w.ports.segmenter,
                                *w.ports.transcriber, request, w.settings.boost_quiet_speech);
  if (!transcript) {
    fail_dictation(w, std::move(transcript.error()));
    return;
  }
  if (transcript->texts.empty()) {
    no_speech(w);
    return;
  }

  std::string joined;
  for (const std::string& text : transcript->texts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  // The detected language wins over the configured one, which serves only when the recogniser
  // named none.
  const CleanRequest clean_request{transcript->language ? transcript->language : w.settings.language,
                                   w.settings.cleanup};
  std::string text = w.ports.cleaner->clean(joined, clean_request);
  // Checked again because cleaning can remove words, and what remains may be bare punctuation.
  if (!has_letter_or_digit(text)) {
    no_speech(w);
    return;
  }
  // Added after the check and before the insertion. The history entry trims it off again, but the
  // character count includes it.
  if (w.settings.cleanup.trailing_space) text += ' ';

  set_state(w, SessionState::Inserting);
  auto outcome = w.ports.inserter->insert(text);
  if (!outcome) {
    fail_dictation(w, std::move(outcome.error()));
    return;
  }
  // A refused text (a password field, for one) is never stored.
  if (w.settings.history_enabled && w.ports.history && outcome->kind != InsertOutcome::Kind::Blocked) {
    // The stored duration is that of the recognised spans without the pauses: 48,000 samples give
    // 3,000 ms.
    w.ports.history->record_dictation(
        HistoryRecord{trim_end_whitespace(text), w.settings.model_id, transcript->speech_samples / kSamplesPerMs});
  }

  const std::uint64_t chars = count_scalars(text);
  const std::uint64_t latency_ms = millis_between(t0, w.now());
  log::info(kRuntimeTarget, "dictation finished",
            {{"chars", chars}, {"latency_ms", latency_ms}, {"outcome", outcome->debug()}});
  // Sent for a blocked insertion too, with the reason in the outcome. The outcome is moved away
  // here, so the log record above has to come first.
  emit_event(w, event::Done{chars, std::move(*outcome), latency_ms});
  set_state(w, SessionState::Idle);
}

}  // namespace mu::core
