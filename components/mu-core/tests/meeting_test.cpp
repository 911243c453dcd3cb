// The meeting recorder's passes, driven step by step through WorkerCore with
// scripted sources, segmenter, recogniser and labeller.

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/log_capture.h"

namespace mu::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreDriver;
using testing::LogCapture;
using Segment = testing::RecordingMeetingSink::Segment;

// Half a second at 16 samples per millisecond.
constexpr std::size_t kPhraseSamples = 8'000;
// The silence that has to follow a phrase before it is recognised, 450 ms; with one sample less
// the phrase waits for the next pass.
constexpr std::size_t kMargin = 7'200;

Samples silence(std::size_t n) { return Samples(n, 0.0f); }
Samples tone(float amplitude, std::size_t n = kPhraseSamples) { return Samples(n, amplitude); }
Samples join(std::initializer_list<Samples> parts) {
  Samples out;
  for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A phrase starting at `ms` into the track, closed by enough silence to be recognised.
Samples phrase_at(std::uint64_t ms, float amplitude) {
  // Puts the phrase at sample ms * 16 and adds just the margin, with nothing to spare. For 4,000
  // ms that is 64,000 + 8,000 + 7,200 = 79,200 samples.
  return join({silence(ms * 16), tone(amplitude), silence(kMargin)});
}

// Every run of loud samples is one span.
std::vector<SpeechSpan> loud_runs(std::span<const float> samples) {
  // Positions count from the start of the buffer it is given, not of the track. The recorder has
  // to add what it has already consumed.
  std::vector<SpeechSpan> spans;
  for (std::size_t i = 0; i < samples.size();) {
    if (std::fabs(samples[i]) <= 0.01f) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < samples.size() && std::fabs(samples[i]) > 0.01f) ++i;
    spans.push_back({start, i});
  }
  return spans;
}

// A driver whose recogniser answers each phrase by its amplitude.
struct MeetingFixture {
  // The scripts go in before any meeting starts. The recogniser's script captures this, so the
  // fixture must not be moved afterwards.
  explicit MeetingFixture(Settings s = quiet_settings()) : d(std::move(s)) {
    d.fakes.segmenter->script = loud_runs;
    d.fakes.transcriber->script = [this](std::span<const float> samples, const ModelRequest&) -> Result<Transcript> {
      // Rounding to two decimals gives the same float as a literal such as 0.3f, so the exact
      // lookup in the map works. An empty phrase gets the key 0.
      const float key = std::round(samples.empty() ? 0.0f : samples[0] * 100.0f) / 100.0f;
      auto it = texts.find(key);
      if (it == texts.end()) return Transcript{"text", std::nullopt};
      // The part after "!" becomes the detail of a model error, so a test can make one track fail
      // and leave the other working.
      if (it->second.starts_with("!")) return fail(CoreError::model(it->second.substr(1)));
      return Transcript{it->second, std::nullopt};
    };
  }
  // Boosting would change the amplitude by which a phrase is looked up: 0.2 would reach the
  // recogniser as 0.5.
  static Settings quiet_settings() {
    Settings s;
    s.boost_quiet_speech = false;
    return s;
  }

  void start() {
    ASSERT_TRUE(d.start_meeting().has_value());
    // Throws away the events of the start, so that later checks begin with an empty queue.
    d.take();
  }
  std::vector<Segment> segments() { return d.fakes.meetings->segments; }
  std::vector<std::string> speakers() {
    std::vector<std::string> out;
    for (const Segment& s : segments()) out.push_back(s.speaker.value_or("<none>"));
    return out;
  }

  // Declared before the driver and so destroyed after it, because the driver's recogniser script
  // reads it.
  std::map<float, std::string> texts;  // amplitude (two decimals) to text; "!" fails with the rest
  CoreDriver d;
};

struct EchoCase {
  std::string name;
  std::string computer;
  std::uint64_t computer_ms;
  std::string microphone;
  std::uint64_t microphone_ms;
  // Whether the microphone phrase is kept. The computer phrase is expected in either case.
  bool written;
};

// Two phrases are compared when both have at least three words and start no more than 4,000 ms
// apart, in either direction. The shared words are divided by the smaller word count: "budget is
// done" shares two of three with "the budget is fine" and is dropped, "budget was done" shares one
// and stays. Repeated words count each time, so "no no no" is found in full in "no no no no way".
TEST(MeetingEcho, MicrophonePhrasesThatRepeatTheComputerAreDropped) {
  const std::vector<EchoCase> cases = {
      {"two_words_never_judged", "see you soon", 0, "see you", 0, true},
      {"two_of_three_4000_ms_later", "the budget is fine", 0, "budget is done", 4000, false},
      {"two_of_three_4000_ms_earlier", "the budget is fine", 4000, "budget is done", 0, false},
      {"one_of_three", "the budget is fine", 0, "budget was done", 4000, true},
      {"4001_ms_apart", "the budget is fine", 0, "budget is done", 4001, true},
      {"smaller_count_divides", "we ship friday", 1000, "so we ship it friday", 0, false},
      {"short_far_end_phrase_never_compared", "Okay.", 0, "okay I think so", 0, true},
      {"case_and_punctuation_ignored", "Hello, world! Again.", 0, "HELLO world again?", 500, false},
      {"unicode_letters_and_lower_case", "«ÄRZTE»\u00a0ÜBER, ÖL!", 0, "ärzte über öl", 0, false},
      {"each_occurrence_counts", "no no no", 0, "no no no no way", 0, false},
      {"unrelated", "the budget is fine", 0, "lunch at noon today", 0, true},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingFixture f;
    // The amplitude ties each track to its text: 0.3 for the computer, 0.4 for the microphone.
    f.texts = {{0.3f, c.computer}, {0.4f, c.microphone}};
    f.start();
    f.d.fakes.computer_audio->feed(phrase_at(c.computer_ms, 0.3f));
    f.d.fakes.microphone->feed(phrase_at(c.microphone_ms, 0.4f));
    // No time has passed since the feeding, so the closing pass has to recognise, compare and
    // write both phrases.
    f.d.send(command::StopMeeting{});
    std::vector<Segment> expected = {{1, c.computer_ms, "Others", c.computer}};
    if (c.written) expected.push_back({1, c.microphone_ms, "You", c.microphone});
    EXPECT_EQ(f.segments(), expected);
  }
}

// The age is measured against the newest computer phrase. At 30,000 ms the first is still
// remembered and the microphone's repetition is dropped; at 30,001 ms it is forgotten and the
// repetition is written.
TEST(MeetingEcho, ComputerPhrasesOlderThan30SecondsAreForgotten) {
  for (const std::uint64_t newest_ms : {30'000u, 30'001u}) {
    SCOPED_TRACE(newest_ms);
    MeetingFixture f;
    f.texts = {{0.3f, "the budget is fine"}, {0.5f, "something else entirely"}, {0.4f, "the budget is fine"}};
    f.start();
    // Computer phrases at 0 ms and `newest_ms`; the microphone repeats the first at 4,000 ms.
    const Samples first = phrase_at(0, 0.3f);
    // The first phrase takes 15,200 samples with its margin. Subtracting them puts the second tone
    // exactly at newest_ms: for 30,000 ms, 464,800 samples of silence lead to sample 480,000.
    f.d.fakes.computer_audio->feed(join({first, silence(newest_ms * 16 - first.size()), tone(0.5f), silence(kMargin)}));
    f.d.wait_out(250ms);  // both computer phrases are known before the microphone's
    f.d.fakes.microphone->feed(phrase_at(4000, 0.4f));
    f.d.send(command::StopMeeting{});
    std::vector<Segment> expected = {{1, 0, "Others", "the budget is fine"},
                                     {1, newest_ms, "Others", "something else entirely"}};
    if (newest_ms == 30'001u) expected.push_back({1, 4000, "You", "the budget is fine"});
    EXPECT_EQ(f.segments(), expected);
  }
}

TEST(MeetingLabels, ComputerPhrasesGetTheVoiceOrTheLastVoiceOrOthers) {
  MeetingFixture f;
  // Voices count from 0 but are shown from 1. The first phrase has no voice and none before it,
  // hence Others; the third has none either and takes over Speaker 2 from the second.
  f.d.fakes.labeller->labels = {std::nullopt, 1, std::nullopt, 0};
  f.start();
  // The short gaps are enough to split the phrases. Just the last one needs the full margin, since
  // the others have later audio behind them.
  f.d.fakes.computer_audio->feed(join({tone(0.3f), silence(4000), tone(0.3f), silence(4000), tone(0.3f),
                                       silence(4000), tone(0.3f), silence(kMargin)}));
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.speakers(), (std::vector<std::string>{"Others", "Speaker 2", "Speaker 2", "Speaker 1", "You"}));
  // The labeller hears each phrase's own samples.
  EXPECT_EQ(f.d.fakes.labeller->calls, (std::vector<std::size_t>(4, kPhraseSamples)));
}

// A loopback device chosen as the meeting device carries the computer's sound through the
// microphone port. Its phrases are then labelled by voice instead of being written as You, and the
// separate computer source is not started.
TEST(MeetingLabels, LoopbackMeetingDeviceGivesOneComputerTrack) {
  LogCapture logs;
  Settings s = MeetingFixture::quiet_settings();
  s.meeting_device = "loopback:speakers";
  MeetingFixture f(s);
  f.d.fakes.labeller->labels = {0};
  f.start();
  EXPECT_EQ(f.d.fakes.microphone->starts, std::vector<std::optional<std::string>>{"loopback:speakers"});
  EXPECT_TRUE(f.d.fakes.computer_audio->starts.empty());
  EXPECT_EQ(logs.find("meeting recording started")[0].field_text("computer_audio"), "true");
  f.d.fakes.microphone->feed(join({tone(0.3f), silence(4000), tone(0.3f), silence(kMargin)}));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.speakers(), (std::vector<std::string>{"Speaker 1", "Speaker 1"}));
  EXPECT_EQ(f.d.fakes.labeller->calls.size(), 2u);
}

// Position must survive consumption: the first pass drops 32,000 of the 48,000 silent samples, and
// these still count. The phrase starts at sample 48,008, which is 3000.5 ms and is cut to 3000.
TEST(MeetingPass, StartMsIsTheTrackPositionInWholeMilliseconds) {
  MeetingFixture f;
  f.start();
  f.d.fakes.microphone->feed(silence(48'000));
  f.d.wait_out(250ms);  // silence: all but the last second is consumed
  f.d.fakes.microphone->feed(join({silence(8), tone(0.4f), silence(kMargin)}));
  f.d.send(command::StopMeeting{});
  ASSERT_EQ(f.segments().size(), 1u);
  EXPECT_EQ(f.segments()[0].start_ms, 3000u);  // sample 48,008
}

TEST(MeetingPass, SpansNearTheEndWaitAndRecognisedAudioIsConsumed) {
  Settings s = MeetingFixture::quiet_settings();
  s.meeting_computer_audio = false;
  MeetingFixture f(s);
  f.start();
  // A reference, so it also shows the calls of later passes.
  auto& segmenter_calls = f.d.fakes.segmenter->calls;
  f.d.fakes.microphone->feed(join({tone(0.4f), silence(kMargin - 1)}));
  f.d.wait_out(250ms);
  EXPECT_TRUE(f.d.fakes.transcriber->calls.empty());  // 7,199 samples after the span: it may grow
  f.d.fakes.microphone->feed(silence(1));
  f.d.wait_out(250ms);
  ASSERT_EQ(f.d.fakes.transcriber->calls.size(), 1u);
  EXPECT_EQ(f.d.fakes.transcriber->calls[0].samples, kPhraseSamples);
  f.d.wait_out(250ms);  // consumed up to the end of the span
  f.d.fakes.microphone->feed(silence(16'000));
  f.d.wait_out(250ms);  // no span: all but the last second goes
  f.d.wait_out(250ms);
  // The last three buffers: the 7,200 samples behind the recognised span, the same plus 16,000 new
  // ones, and the 16,000 kept after a pass without a span. Had the span not been consumed, the
  // phrase would be recognised a second time.
  EXPECT_EQ(std::vector<std::size_t>(segmenter_calls.end() - 3, segmenter_calls.end()),
            (std::vector<std::size_t>{kMargin, kMargin + 16'000, 16'000}));
  EXPECT_EQ(f.d.fakes.transcriber->calls.size(), 1u);
}

// The wordless phrase is passed over without disturbing the next one, which is trimmed and keeps
// its own position: 8,000 + 4,000 samples are 750 ms.
TEST(MeetingPass, PhrasesWithoutLettersAreRecognisedButNotWritten) {
  MeetingFixture f;
  f.texts = {{0.4f, "  ...  "}, {0.5f, "  fine  "}};
  f.start();
  f.d.fakes.microphone->feed(join({tone(0.4f), silence(4000), tone(0.5f), silence(kMargin)}));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.segments(), (std::vector<Segment>{{1, 750, "You", "fine"}}));
}

TEST(MeetingPass, QuietSpeechIsBoostedForRecognitionOnly) {
  Settings s;
  s.boost_quiet_speech = true;
  MeetingFixture f(s);
  std::vector<float> heard;
  // Replaces the fixture's lookup by amplitude, because boosting changes the amplitude.
  f.d.fakes.transcriber->script = [&](std::span<const float> samples, const ModelRequest&) -> Result<Transcript> {
    heard.push_back(samples[0]);
    return Transcript{"hello", std::nullopt};
  };
  std::vector<float> labelled;
  f.d.fakes.labeller->script = [&](std::span<const float> samples) -> std::optional<std::uint32_t> {
    labelled.push_back(samples[0]);
    return std::nullopt;
  };
  f.start();
  f.d.fakes.computer_audio->feed(phrase_at(0, 0.1f));
  f.d.send(command::StopMeeting{});
  ASSERT_EQ(heard.size(), 1u);
  // A peak of 0.1 is raised fivefold to 0.5 for the recogniser, while the labeller below still
  // gets the original 0.1.
  EXPECT_FLOAT_EQ(heard[0], 0.5f);
  EXPECT_EQ(labelled, std::vector<float>{0.1f});
}

// A meeting does not hold on to the settings it started with: the second phrase is recognised with
// the new model and without a language. The first pass has to finish before the update, or both
// phrases would use the new settings.
TEST(MeetingPass, EachPassAsksForTheModelOfTheSettingsAsTheyStand) {
  MeetingFixture f;
  f.start();
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.wait_out(250ms);
  Settings changed = MeetingFixture::quiet_settings();
  changed.model_id = "other-model";
  changed.language = std::nullopt;
  f.d.update(changed);
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.wait_out(250ms);
  const auto& calls = f.d.fakes.transcriber->calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, (ModelRequest{"moonshine-base-en-int8", "en"}));
  EXPECT_EQ(calls[1].request, (ModelRequest{"other-model", std::nullopt}));
}

TEST(MeetingPass, MicrophonePhrasesAreHeldOneAndAHalfSecondsAndAllWrittenAtTheEnd) {
  Settings s = MeetingFixture::quiet_settings();
  s.meeting_computer_audio = false;
  MeetingFixture f(s);
  f.texts = {{0.4f, "first"}, {0.5f, "second"}};
  f.start();
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.wait_out(250ms);  // recognised now
  // Brings the phrase to 1,249 ms after its recognition, still inside the hold, which applies even
  // with the computer track off.
  f.d.wait_out(1249ms);
  EXPECT_TRUE(f.segments().empty());
  f.d.wait_out(251ms);  // 1,500 ms after recognition
  EXPECT_EQ(f.segments(), (std::vector<Segment>{{1, 0, "You", "first"}}));
  f.d.fakes.microphone->feed(phrase_at(0, 0.5f));
  f.d.wait_out(250ms);
  // Sent right after the second phrase is recognised. Stopping writes held phrases at once, so
  // none is lost by ending a meeting early.
  f.d.send(command::StopMeeting{});
  ASSERT_EQ(f.segments().size(), 2u);
  EXPECT_EQ(f.segments()[1].text, "second");
}

// Three passes make 750 ms and bring no progress; the fourth reaches 1000 ms. The computer phrase
// is written in the pass that recognises it, so its progress comes just 250 ms later, with the
// count raised to 1.
TEST(MeetingPass, ProgressAfterEveryWritingPassOtherwiseOnceASecond) {
  MeetingFixture f;
  f.start();
  for (int i = 0; i < 3; ++i) f.d.wait_out(250ms);
  EXPECT_TRUE(f.d.take_without_levels().empty());
  f.d.wait_out(250ms);
  EXPECT_EQ(f.d.take_without_levels(), (std::vector<CoreEvent>{event::MeetingProgress{1, 0, 1000}}));
  f.d.fakes.computer_audio->feed(phrase_at(0, 0.3f));
  f.d.wait_out(250ms);
  EXPECT_EQ(f.d.take_without_levels(), (std::vector<CoreEvent>{event::MeetingProgress{1, 1, 1250}}));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.d.take_without_levels(),
            (std::vector<CoreEvent>{event::MeetingEnded{1, 1, 1250}, event::State{SessionState::Idle}}));
}

TEST(MeetingFailures, AFailingTrackDoesNotStopTheOther) {
  LogCapture logs;
  MeetingFixture f;
  f.texts = {{0.3f, "!no model"}, {0.4f, "hello there"}};
  f.start();
  // Both tracks have a closed phrase in the same pass, so the microphone's is recognised in spite
  // of the computer's failure.
  f.d.fakes.computer_audio->feed(phrase_at(0, 0.3f));
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.segments(), (std::vector<Segment>{{1, 0, "You", "hello there"}}));
  const auto warned = logs.find("could not recognise a meeting phrase", "mu_core::runtime::meeting");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "speech model unavailable: no model");
}

// A model that never loads: one Error after 2 s, sparse warnings, at most
// 120 s of audio kept, and positions that stay right once recognition works.
TEST(MeetingFailures, LastingFailureIsReportedOnceAndBounded) {
  LogCapture logs;
  Settings s = MeetingFixture::quiet_settings();
  s.meeting_computer_audio = false;
  MeetingFixture f(s);
  // One closed span at the front of any buffer long enough.
  f.d.fakes.segmenter->script = [](std::span<const float> b) -> std::vector<SpeechSpan> {
    // A buffer needs 8,800 samples for a closed span. With 4,000 arriving per pass, the third pass
    // is the first to have enough.
    if (b.size() < 1600 + kMargin) return {};
    return {{0, 1600}};
  };
  // Read by reference in the script, so recognition can be repaired in the middle of the meeting.
  bool failing = true;
  f.d.fakes.transcriber->script = [&](std::span<const float>, const ModelRequest&) -> Result<Transcript> {
    if (failing) return fail(CoreError::model("missing"));
    return Transcript{"back again", std::nullopt};
  };
  f.start();
  std::vector<std::pair<int, CoreEvent>> errors;  // pass number, event
  constexpr int kPasses = 500;                     // 125 s
  for (int pass = 1; pass <= kPasses; ++pass) {
    // 4,000 samples are 250 ms, so audio and clock advance together.
    f.d.fakes.microphone->feed(tone(0.2f, 4000));
    f.d.wait_out(250ms);
    for (CoreEvent& e : f.d.take_without_levels()) {
      // Progress events go on during the failure and are left out here.
      if (std::holds_alternative<event::Error>(e)) errors.emplace_back(pass, e);
    }
  }
  // The first span is closed at pass 3: the eighth failure in a row is pass 10.
  EXPECT_EQ(errors, (std::vector<std::pair<int, CoreEvent>>{{10, event::Error{"speech model unavailable: missing"}}}));
  EXPECT_EQ(f.d.state(), SessionState::Meeting);

  const auto warned = logs.find("could not recognise a meeting phrase");
  // Recognition fails in passes 3 to 500, 498 times. Warnings at failures 1, 41, 81 and so on up
  // to 481 make 13.
  ASSERT_EQ(warned.size(), 13u);  // the first pass, then every 10 s
  EXPECT_EQ(warned[0].field_text("passes"), "1");
  EXPECT_EQ(warned[1].field_text("passes"), "41");
  EXPECT_LE(f.d.fakes.segmenter->calls.back(), 120u * 16000 + 4000);  // 120 s and one chunk
  const auto dropped = logs.find("meeting audio dropped after failed recognition");
  ASSERT_FALSE(dropped.empty());
  // The buffer is full after pass 480, so each of the last 20 passes drops one chunk of 250 ms.
  // The single record reports the first of these drops.
  EXPECT_EQ(dropped.size(), 1u);  // the drops of the last 5 s are logged once
  EXPECT_EQ(dropped[0].field_text("ms"), "250");

  failing = false;
  // The closing pass now succeeds on the oldest audio still kept.
  f.d.send(command::StopMeeting{});
  ASSERT_FALSE(f.segments().empty());
  // 2,000,000 samples fed, 1,920,000 kept: the first span starts 5 s into the track.
  EXPECT_EQ(f.segments()[0], (Segment{1, 5000, "You", "back again"}));
}

TEST(MeetingFailures, ComputerAudioDrainFailureIsLoggedOnceAndTheMeetingGoesOn) {
  LogCapture logs;
  MeetingFixture f;
  f.start();
  // Set after the start, so the source opens normally and fails in the first pass.
  f.d.fakes.computer_audio->fail_drain = CoreError::audio("device gone");
  for (int i = 0; i < 4; ++i) f.d.wait_out(250ms);
  EXPECT_EQ(f.d.state(), SessionState::Meeting);
  const auto warned = logs.find("computer audio failed; going on with the microphone", "mu_core::runtime::meeting");
  // Four passes, one warning: the failure is not reported again on each pass.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "microphone problem: device gone");
  f.d.fakes.microphone->feed(phrase_at(0, 0.4f));
  f.d.send(command::StopMeeting{});
  EXPECT_EQ(f.speakers(), std::vector<std::string>{"You"});
}

// Starting goes in a fixed order: microphone, meeting row, computer audio. A microphone that fails
// leaves no row behind, and a row that cannot be opened stops the microphone again before the
// error is returned.
TEST(MeetingStart, TheMicrophoneStartsBeforeTheMeetingRowExists) {
  {
    CoreDriver d;
    d.fakes.microphone->fail_start = CoreError::audio("gone");
    EXPECT_EQ(d.start_meeting(), Result<std::int64_t>(fail(CoreError::audio("gone"))));
    EXPECT_TRUE(d.fakes.meetings->opened.empty());
    EXPECT_TRUE(d.fakes.meetings->closed.empty());
  }
  {
    CoreDriver d;
    d.fakes.meetings->fail_open = CoreError::store("disk full");
    EXPECT_EQ(d.start_meeting(), Result<std::int64_t>(fail(CoreError::store("disk full"))));
    EXPECT_EQ(d.fakes.microphone->starts.size(), 1u);
    EXPECT_EQ(d.fakes.microphone->stops, 1);
    EXPECT_FALSE(d.fakes.microphone->is_running());
    // The computer source comes after the row, so there is nothing of it to undo here.
    EXPECT_TRUE(d.fakes.computer_audio->starts.empty());
    EXPECT_EQ(d.state(), SessionState::Idle);
  }
}

}  // namespace
}  // namespace mu::core
