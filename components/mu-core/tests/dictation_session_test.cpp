// A dictation from the pressed key to the Done or NoSpeech event, live
// recognition while the key is held, and the helpers they share.

#include "mu/core/dictation.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/log_capture.h"

namespace mu::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreDriver;
using testing::FakePorts;
using testing::LogCapture;

// Returns the CoreEvent variant itself, so expected lists can mix states with other events and be
// compared directly with what take() returns.
CoreEvent state_event(SessionState s) { return event::State{s}; }

// --- finishing ---

struct FinishCase {
  std::string name;
  std::size_t samples;  // recorded at 0.3 before the release
  // Runs on fresh fakes before the key is pressed, so a failure set here waits until the code
  // under test reaches that port.
  std::function<void(FakePorts&)> arrange;
  std::vector<CoreEvent> events;  // after State recording
  // One where the text reached the target; zero after silence, an error or a refusal.
  std::size_t history_rows;
};

// Each row is a whole dictation on its own driver. The pair 4800 and 4799 pins the shortest
// recording that is recognised: at 16 samples per millisecond, 4,800 samples are exactly 300 ms.
// The 4 in Done is the length of "text", the answer the fake recogniser gives when nothing is
// queued. Whatever fails on the way, the last event is State Idle.
TEST(DictationFinish, EventSequences) {
  using enum SessionState;
  // Shared by the fake inserter and the expected Done event. One row's lambda holds it by
  // reference, so it has to outlive the loop that runs the cases.
  const auto blocked = InsertOutcome::blocked("password fields are never filled");
  const std::vector<FinishCase> cases = {
      {"inserted", 8000, [](FakePorts&) {},
       {state_event(Transcribing), state_event(Inserting), event::Done{4, InsertOutcome::pasted(), 120},
        state_event(Idle)},
       1},
      {"shortest_recognised", 4800, [](FakePorts&) {},
       {state_event(Transcribing), state_event(Inserting), event::Done{4, InsertOutcome::pasted(), 120},
        state_event(Idle)},
       1},
      {"too_short", 4799, [](FakePorts&) {}, {state_event(Transcribing), event::NoSpeech{}, state_event(Idle)}, 0},
      {"microphone_stop_fails", 8000,
       [](FakePorts& f) { f.microphone->fail_stop = CoreError::audio("device lost"); },
       {state_event(Transcribing), event::Error{"microphone problem: device lost"}, state_event(Idle)}, 0},
      {"recognition_fails", 8000,
       [](FakePorts& f) { f.transcriber->answers.push_back(fail(CoreError::transcription("decoder crashed"))); },
       {state_event(Transcribing), event::Error{"transcription failed: decoder crashed"}, state_event(Idle)}, 0},
      {"only_punctuation_recognised", 8000,
       [](FakePorts& f) { f.transcriber->answers.push_back(Transcript{" ... ", std::nullopt}); },
       {state_event(Transcribing), event::NoSpeech{}, state_event(Idle)}, 0},
      {"cleaned_to_a_full_stop", 8000, [](FakePorts& f) { f.cleaner->script = [](auto, auto&) { return "."; }; },
       {state_event(Transcribing), event::NoSpeech{}, state_event(Idle)}, 0},
      {"insertion_fails", 8000,
       [](FakePorts& f) { f.inserter->outcome = fail(CoreError::insert("the clipboard is busy")); },
       {state_event(Transcribing), state_event(Inserting), event::Error{"could not insert text: the clipboard is busy"},
        state_event(Idle)},
       0},
      // A refused text, such as one meant for a password field, is never stored.
      {"insertion_blocked", 8000, [&](FakePorts& f) { f.inserter->outcome = blocked; },
       {state_event(Transcribing), state_event(Inserting), event::Done{4, blocked, 120}, state_event(Idle)}, 0},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDriver d;
    c.arrange(d.fakes);
    // The test clock moves by 120 ms inside the insertion and nowhere else in this test, which is
    // where the 120 in the expected Done events comes from.
    d.fakes.inserter->on_insert = [clock = d.clock] { clock->advance(120ms); };
    d.press();
    d.fakes.microphone->feed(Samples(c.samples, 0.3f));
    // Drains what the press and the held key produced. Without this the comparison below would
    // also see State recording.
    d.take();
    d.release();
    EXPECT_EQ(d.take(), c.events);
    EXPECT_EQ(d.state(), SessionState::Idle);
    EXPECT_EQ(d.fakes.history->records.size(), c.history_rows);
  }
}

// The inserter hears of the text as the key goes up, before the recognition
// that makes it, so that it can look at the focused field meanwhile.
TEST(DictationFinish, TheInserterIsPreparedAtTheReleaseBeforeTheLastRecognition) {
  CoreDriver d;
  // The inserter's prepared count as it stood at each recognition, so the order of the two calls
  // can be checked afterwards.
  std::vector<std::size_t> prepared_at_recognition;
  d.fakes.transcriber->script = [&](std::span<const float>, const ModelRequest&) -> Result<Transcript> {
    prepared_at_recognition.push_back(d.fakes.inserter->prepared);
    return Transcript{"text", std::nullopt};
  };
  d.press();
  d.fakes.microphone->feed(Samples(8000, 0.3f));
  d.take();
  // Neither the press nor incoming audio prepares the inserter; the count moves at the release.
  EXPECT_EQ(d.fakes.inserter->prepared, 0u);
  d.release();
  // Calling back() on an empty vector is undefined, so the test has to stop here if no recognition
  // ran.
  ASSERT_FALSE(prepared_at_recognition.empty());
  // Looks at the last entry because a live recognition during the hold would legitimately have
  // seen 0.
  EXPECT_EQ(prepared_at_recognition.back(), 1u);
  EXPECT_EQ(d.fakes.inserter->prepared, 1u);
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"text"});
}

TEST(DictationFinish, TooShortRecordingLogsAndRecognisesNothing) {
  // Created before the driver, so that it is already listening when the first record is written.
  LogCapture logs;
  CoreDriver d;
  d.press();
  // One sample below the 4,800 that the table above shows to be enough.
  d.fakes.microphone->feed(Samples(4799, 0.3f));
  d.release();
  EXPECT_TRUE(logs.has("recording too short, ignored", "mu_core::runtime"));
  EXPECT_TRUE(logs.has("dictation produced no speech", "mu_core::runtime"));
  // The length is judged before recognition: the recogniser is not even asked, so NoSpeech here
  // does not come from an empty answer.
  EXPECT_TRUE(d.fakes.transcriber->calls.empty());
}

// The inserted text and the stored text differ by the added space. "Hello." has 6 characters and
// the space makes 7, which is what both the event and the log report, while the history row keeps
// the 6.
TEST(DictationFinish, TrailingSpaceCountsButIsNotStored) {
  LogCapture logs;
  Settings s;
  s.cleanup.trailing_space = true;
  s.model_id = "whisper-base";
  CoreDriver d(s);
  d.fakes.cleaner->script = [](std::string_view, const CleanRequest&) { return std::string("Hello."); };
  d.press();
  d.fakes.microphone->feed(Samples(24000, 0.3f));  // one span of 24,000 samples: 1500 ms of speech
  // The silence must not count as speech. With these 4,000 samples the row would hold 1750 ms
  // instead of 1500.
  d.fakes.microphone->feed(Samples(4000, 0.0f));
  d.take();
  d.release();
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"Hello. "});
  EXPECT_EQ(d.fakes.history->records, (std::vector<HistoryRecord>{{"Hello.", "whisper-base", 1500}}));
  const auto events = d.take();
  // The four events are Transcribing, Inserting, Done and Idle, so Done sits at index 2. The size
  // is checked first because indexing past the end would be undefined.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::Done>(events[2]).chars, 7u);
  const auto finished = logs.find("dictation finished", "mu_core::runtime");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field_text("chars"), "7");
  EXPECT_EQ(finished[0].field_text("outcome"), "Pasted");
}

// Done.chars counts scalar values, not bytes: "Grüße 😀" is 11 bytes, 7 characters.
TEST(DictationFinish, CharactersAreCountedAsScalarValues) {
  LogCapture logs;
  CoreDriver d;
  // The word has 5 scalar values, the space and the emoji add one each. In UTF-8 the two accented
  // letters take 2 bytes each and the emoji 4, 12 bytes in all, and UTF-16 would need 8 units, so
  // a count in either unit fails the test.
  d.fakes.cleaner->script = [](std::string_view, const CleanRequest&) { return std::string("Gr\u00fc\u00dfe \U0001F600"); };
  d.press();
  d.fakes.microphone->feed(Samples(8000, 0.3f));
  d.take();
  d.release();
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"Gr\u00fc\u00dfe \U0001F600"});
  const auto events = d.take();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<event::Done>(events[2]));
  EXPECT_EQ(std::get<event::Done>(events[2]).chars, 7u);
  const auto finished = logs.find("dictation finished", "mu_core::runtime");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field_text("chars"), "7");
}

// Switching history off affects the row alone: the text is still inserted. The same recording with
// default settings writes one row, as the first finishing case shows.
TEST(DictationFinish, HistoryOffWritesNoRow) {
  Settings s;
  s.history_enabled = false;
  CoreDriver d(s);
  d.press();
  d.fakes.microphone->feed(Samples(8000, 0.3f));
  d.release();
  EXPECT_EQ(d.fakes.inserter->texts.size(), 1u);
  EXPECT_TRUE(d.fakes.history->records.empty());
}

// Three spans recognised after release, joined with spaces and cleaned in the
// first language a recognition reported.
struct LanguageCase {
  std::string name;
  // One entry for each span, in the order of recognition; nullopt stands for an answer that names
  // no language.
  std::vector<std::optional<std::string>> reported;
  std::optional<std::string> expected;
};

// In the first case the nullopt is skipped and "de" is taken, although "fr" comes later. In the
// second nothing is reported, and the language of the default settings, "en", reaches the cleaner.
TEST(DictationFinish, JoinsPhrasesAndCleansInTheFirstReportedLanguage) {
  const std::vector<LanguageCase> cases = {
      {"first_reported_wins", {std::nullopt, "de", "fr"}, "de"},
      {"none_reported_uses_settings", {std::nullopt, std::nullopt, std::nullopt}, "en"},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // With live recognition off, all three queued answers are still there at the release and meet
    // the three spans in order.
    s.live_transcribe = false;
    CoreDriver d(s);
    // The spans are fixed and do not depend on the sample values; the recording fed below only has
    // to be longer than 5,000 samples.
    d.fakes.segmenter->script = [](std::span<const float>) {
      return std::vector<SpeechSpan>{{0, 1000}, {2000, 3000}, {4000, 5000}};
    };
    // The stray blanks and the newline show that each phrase is trimmed before joining. Otherwise
    // the cleaner would receive doubled spaces.
    const std::vector<std::string> words = {" alpha ", "beta", "gamma\n"};
    for (std::size_t i = 0; i < 3; ++i) d.fakes.transcriber->answers.push_back(Transcript{words[i], c.reported[i]});
    d.press();
    d.fakes.microphone->feed(Samples(8000, 0.3f));
    d.release();
    // One call means that the phrases are joined first and cleaned as a whole, not phrase by
    // phrase.
    ASSERT_EQ(d.fakes.cleaner->calls.size(), 1u);
    EXPECT_EQ(d.fakes.cleaner->calls[0].first, "alpha beta gamma");
    EXPECT_EQ(d.fakes.cleaner->calls[0].second.language, c.expected);
  }
}

// --- live recognition ---

struct LiveFixture {
  // The fakes are handed straight to live_step, without a CoreDriver, so no clock or key press
  // decides when a step runs. Scripts and recorded calls are reached through state().
  testing::FakeAudioSource source;
  testing::FakeSegmenter segmenter;
  testing::FakeTranscriber transcriber;
  ModelRequest request{"model", std::nullopt};

  // The segmenter's script captures this, so a fixture has to stay at the address where it was
  // built. It reads `tail` on each call, which lets a test set the value after construction.
  LiveFixture() {
    (void)source.start(std::nullopt);
    // One span per call, ending `tail` samples before the end of the input.
    segmenter.state()->script = [this](std::span<const float> s) -> std::vector<SpeechSpan> {
      // Keeps the span non-empty and the unsigned subtraction below from wrapping: past this
      // check, size minus tail is above 100.
      if (s.size() <= tail + 100) return {};
      return {{100, s.size() - tail}};
    };
  }
  // The transcript belongs to the caller, so offset, texts and speech count carry over from one
  // step to the next.
  Result<void> step(LiveTranscript& live) { return live_step(live, source, segmenter, transcriber, request, false); }
  std::uint64_t tail = 0;
};

// A span must end at least 7,200 samples, 450 ms, before the end of the snapshot to be recognised.
// With 7,199 nothing is recognised and the offset stays 0; with 7,200 the span ends at 8,800,
// which becomes the new offset.
TEST(LiveStep, SpanCloserThanTheMarginWaits) {
  struct Case {
    std::uint64_t tail;
    std::uint64_t offset;
    std::size_t recognised;
  };
  for (const Case& c : std::vector<Case>{{7199, 0, 0}, {7200, 16000 - 7200, 1}}) {
    SCOPED_TRACE(c.tail);
    LiveFixture f;
    f.tail = c.tail;
    f.source.state()->feed(Samples(16000, 0.3f));
    LiveTranscript live;
    ASSERT_TRUE(f.step(live).has_value());
    EXPECT_EQ(live.offset, c.offset);
    EXPECT_EQ(f.transcriber.state()->calls.size(), c.recognised);
  }
}

TEST(LiveStep, NextStepStartsAtTheEndOfTheLastRecognisedSpan) {
  LiveFixture f;
  f.tail = 8000;
  f.source.state()->feed(Samples(16000, 0.3f));
  LiveTranscript live;
  ASSERT_TRUE(f.step(live).has_value());
  ASSERT_EQ(live.offset, 8000u);
  // Feeding appends, so the recording is now 32,000 samples long while the first 8,000 are already
  // done.
  f.source.state()->feed(Samples(16000, 0.3f));
  ASSERT_TRUE(f.step(live).has_value());
  // The second snapshot runs from 8000 to 32000; its span ends at 16000 of it.
  EXPECT_EQ(f.segmenter.state()->calls, (std::vector<std::size_t>{16000, 24000}));
  EXPECT_EQ(live.offset, 8000u + 16000u);
  // Speech is the sum of the span lengths, 7,900 + 15,900 = 23,800. The 100 samples in front of
  // each span are passed over by the offset but not counted.
  EXPECT_EQ(live.speech_samples, (8000u - 100u) + (16000u - 100u));
  EXPECT_EQ(live.texts, (std::vector<std::string>{"text", "text"}));
}

// A failed recognition leaves the transcript's offset and speech count where they were, so the
// audio is not taken as done, and the error goes back to the caller unchanged.
TEST(LiveStep, FailureKeepsTheOffset) {
  LiveFixture f;
  f.tail = 8000;
  f.source.state()->feed(Samples(16000, 0.3f));
  f.transcriber.state()->answers.push_back(fail(CoreError::transcription("busy")));
  LiveTranscript live;
  EXPECT_EQ(f.step(live), Result<void>(fail(CoreError::transcription("busy"))));
  EXPECT_EQ(live.offset, 0u);
  EXPECT_EQ(live.speech_samples, 0u);
}

// The source is running but has delivered nothing yet, which is an ordinary state right after the
// press: the step succeeds without asking the segmenter.
TEST(LiveStep, EmptySnapshotDoesNotSegment) {
  LiveFixture f;
  LiveTranscript live;
  ASSERT_TRUE(f.step(live).has_value());
  EXPECT_TRUE(f.segmenter.state()->calls.empty());
}

// Spans of speech at 0.3 separated by one second of silence.
Samples phrases(int count) {
  // Each phrase takes 24,000 samples, 1.5 s. Its closing silence of 16,000 is longer than the
  // 7,200 margin, so even the last phrase can be recognised while the key is held.
  Samples out;
  for (int i = 0; i < count; ++i) {
    out.insert(out.end(), 8000, 0.3f);
    out.insert(out.end(), 16000, 0.0f);
  }
  return out;
}

// The fake segmenter's spans: each run of loud samples.
std::vector<SpeechSpan> loud_runs(std::span<const float> s) {
  std::vector<SpeechSpan> spans;
  // The header has no increment: a quiet sample moves i by one, a loud run moves it to the run's
  // end.
  for (std::size_t i = 0; i < s.size();) {
    if (std::fabs(s[i]) <= 0.01f) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && std::fabs(s[i]) > 0.01f) ++i;
    // The end is exclusive: i already stands on the first quiet sample or at the end of the input.
    spans.push_back({start, i});
  }
  return spans;
}

TEST(LiveRecognition, WhileHeldOnlyTheRestIsLeftForTheRelease) {
  CoreDriver d;
  d.fakes.segmenter->script = loud_runs;
  int n = 0;
  // The running number ends up in the text, so the inserted string also proves the order of the
  // phrases.
  d.fakes.transcriber->script = [&n](std::span<const float>, const ModelRequest&) {
    return Result<Transcript>(Transcript{"phrase " + std::to_string(++n), std::nullopt});
  };
  d.press();
  // Unlike feed(), record() lets live steps run while the audio comes in, which is why both
  // phrases are recognised before the release.
  d.record(phrases(2));  // 3 s: both phrases are closed while held
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 2u);
  d.fakes.microphone->feed(Samples(8000, 0.3f));  // a third phrase, still open at the release
  d.release();
  // The recording holds 48,000 + 8,000 samples. The second phrase ends at 24,000 + 8,000 = 32,000,
  // so the last segmentation gets the 24,000 after it, silence included.
  EXPECT_EQ(d.fakes.segmenter->calls.back(), 56000u - 32000u);  // from the end of the second phrase
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 3u);
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"phrase 1 phrase 2 phrase 3"});
  // Live speech and the rest are added up: three phrases of 8,000 samples make 24,000, or 1500 ms.
  EXPECT_EQ(d.fakes.history->records.at(0).speech_ms, 1500u);
}

TEST(LiveRecognition, FailureFallsBackToRecognisingTheWholeRecording) {
  LogCapture logs;
  CoreDriver d;
  d.fakes.segmenter->script = loud_runs;
  d.press();
  d.record(phrases(1));
  ASSERT_EQ(d.fakes.transcriber->calls.size(), 1u);  // recognised live, then discarded
  // Set after one phrase has already been recognised live, so that there is a partial result to
  // discard.
  d.fakes.microphone->fail_snapshot = CoreError::audio("capture thread stalled");
  d.record(phrases(1));
  const auto warnings = logs.find("live recognition stopped; finishing after release instead", "mu_core::runtime");
  // The recording goes on for another 1.5 s, long enough for several steps. A single warning shows
  // that live recognition is not tried again after the first failure.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("error"), "microphone problem: capture thread stalled");
  d.release();
  EXPECT_EQ(d.fakes.segmenter->calls.back(), phrases(2).size());
  // One live recognition and two after the release, which starts over from sample 0. Had the live
  // text been kept as well, the inserted text would hold three phrases.
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 3u);
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"text text"});
}

TEST(LiveRecognition, OffRecognisesEverythingAfterRelease) {
  Settings s;
  s.live_transcribe = false;
  CoreDriver d(s);
  d.fakes.segmenter->script = loud_runs;
  d.press();
  d.record(phrases(3));
  EXPECT_TRUE(d.fakes.transcriber->calls.empty());
  EXPECT_TRUE(d.fakes.segmenter->calls.empty());
  d.release();
  // One segmentation over all 72,000 samples, in contrast to the repeated calls of live
  // recognition.
  EXPECT_EQ(d.fakes.segmenter->calls, std::vector<std::size_t>{phrases(3).size()});
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 3u);
}

TEST(LiveRecognition, StepsAtMostEvery250msFromTheRecordingStart) {
  CoreDriver d;
  // Puts 50 ms of sound into the recording at once. An empty snapshot is not segmented, so without
  // it a step that came too early would leave no trace.
  d.fakes.microphone->on_start = [](testing::FakeAudioSource::State& s) { s.recording.assign(800, 0.3f); };
  d.wait_out(1s);
  d.press();
  EXPECT_TRUE(d.fakes.segmenter->calls.empty());
  d.wait_out(249ms);
  // A settings change gives the worker something to do at 249 ms. That must not bring the step
  // forward.
  d.update(Settings{});
  EXPECT_TRUE(d.fakes.segmenter->calls.empty());
  d.wait_out(1ms);
  EXPECT_EQ(d.fakes.segmenter->calls.size(), 1u);
  // Now 499 ms into the recording, one short of the second step.
  d.wait_out(249ms);
  EXPECT_EQ(d.fakes.segmenter->calls.size(), 1u);
}

// --- helpers ---

TEST(BoostQuiet, RaisesQuietPhrasesToHalfScaleByAtMostEight) {
  // The gain is 0.5 divided by the peak, at most 8: a peak of 0.1 gives 5, while 0.01 would give
  // 50 and is held at 8. Peaks below 0.005 or from 0.25 upwards leave the samples unchanged.
  struct Case {
    float peak;
    float gain;
  };
  for (const Case& c : std::vector<Case>{
           {0.004f, 1.0f}, {0.005f, 8.0f}, {0.01f, 8.0f}, {0.0625f, 8.0f}, {0.1f, 5.0f}, {0.2f, 2.5f}, {0.25f, 1.0f}}) {
    SCOPED_TRACE(c.peak);
    // The peak is a negative sample, so the helper has to measure absolute values; using the
    // largest positive sample would double some gains.
    const Samples in = {0.0f, c.peak / 2, -c.peak, c.peak / 4};
    const Samples out = boost_quiet(in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_FLOAT_EQ(out[i], in[i] * c.gain);
  }
}

// The NaN neither spoils the peak nor gets replaced: 0.1 is still found as the peak and raised
// fivefold. Empty input gives empty output.
TEST(BoostQuiet, NotANumberSampleIsIgnoredForThePeak) {
  const Samples out = boost_quiet(Samples{std::numeric_limits<float>::quiet_NaN(), 0.1f});
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_TRUE(boost_quiet(Samples{}).empty());
}

// One letter or number of any script is enough, while blanks, punctuation and the empty string do
// not count. This is the same distinction as in the finishing cases, where " ... " ends in
// NoSpeech.
TEST(HasLetterOrDigit, LettersAndNumbersOfAnyScript) {
  struct Case {
    const char* text;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {" \t\n", false},
                                         {"...!?", false},
                                         {"\u2014 \u00bf", false},
                                         {"a", true},
                                         {"\u00e9t\u00e9", true},
                                         {"\u65e5\u672c", true},
                                         {"\u0663", true},   // Arabic-Indic digit three (Nd)
                                         {"\u216b", true},   // Roman numeral twelve (Nl)
                                         {"\u00bd", true},   // vulgar fraction one half (No)
                                         {"\xff", false}}) {  // ill-formed: U+FFFD
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_letter_or_digit(c.text), c.expected);
  }
}

}  // namespace
}  // namespace mu::core
