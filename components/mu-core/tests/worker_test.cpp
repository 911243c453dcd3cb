// The worker's command loop, driven step by step through WorkerCore.

#include "mu/core/worker.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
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
using testing::LogCapture;

// Returns a CoreEvent, so a state can stand in one expected list beside other kinds of event.
CoreEvent state_event(SessionState s) { return event::State{s}; }

// Leaves the other settings at their defaults, so a difference between two runs comes from the
// mode.
Settings with_mode(HotkeyMode mode) {
  Settings s;
  s.hotkey_mode = mode;
  return s;
}

// What a hotkey event must do. Finish and Cancel both stop the microphone and end in Idle, but
// Finish passes through Transcribing on the way.
enum class Effect { Start, Finish, Cancel, Ignored };

struct HotkeyCase {
  SessionState from;
  HotkeyMode mode;
  HotkeyEvent event;
  Effect effect;
};

// Covers three states, two modes and three events, 18 rows in all. Hold finishes on release and
// toggle on the next press; Cancel ends a recording in both modes; during a meeting none of the
// events has an effect. Each row gets a new driver, so counts start from zero.
TEST(WorkerHotkeys, TableOfStateModeAndEvent) {
  using enum SessionState;
  using enum HotkeyEvent;
  const HotkeyMode hold = HotkeyMode::Hold, toggle = HotkeyMode::Toggle;
  const std::vector<HotkeyCase> table = {
      {Idle, hold, Pressed, Effect::Start},          {Idle, hold, Released, Effect::Ignored},
      {Idle, hold, Cancel, Effect::Ignored},         {Idle, toggle, Pressed, Effect::Start},
      {Idle, toggle, Released, Effect::Ignored},     {Idle, toggle, Cancel, Effect::Ignored},
      {Recording, hold, Pressed, Effect::Ignored},   {Recording, hold, Released, Effect::Finish},
      {Recording, hold, Cancel, Effect::Cancel},     {Recording, toggle, Pressed, Effect::Finish},
      {Recording, toggle, Released, Effect::Ignored}, {Recording, toggle, Cancel, Effect::Cancel},
      {Meeting, hold, Pressed, Effect::Ignored},     {Meeting, hold, Released, Effect::Ignored},
      {Meeting, hold, Cancel, Effect::Ignored},      {Meeting, toggle, Pressed, Effect::Ignored},
      {Meeting, toggle, Released, Effect::Ignored},  {Meeting, toggle, Cancel, Effect::Ignored},
  };
  for (const HotkeyCase& c : table) {
    SCOPED_TRACE(std::string(debug_name(c.from)) + " " + (c.mode == hold ? "hold " : "toggle ") +
                 std::string(debug_name(c.event)));
    CoreDriver d(with_mode(c.mode));
    if (c.from == Recording) d.press();
    if (c.from == Meeting) {
      ASSERT_TRUE(d.start_meeting().has_value());
    }
    // Drops the events of the setup, so the later take shows what the tested event caused.
    d.take();
    // A recording or a meeting has already started the microphone by now, so a new start is judged
    // against this count.
    const int starts = static_cast<int>(d.fakes.microphone->starts.size());

    d.hotkey(c.event);

    std::vector<CoreEvent> expected;
    SessionState after = c.from;
    switch (c.effect) {
      case Effect::Start:
        expected = {state_event(Recording)};
        after = Recording;
        EXPECT_EQ(d.fakes.microphone->starts.size(), static_cast<std::size_t>(starts + 1));
        break;
      case Effect::Finish:  // an empty recording is too short
        expected = {state_event(Transcribing), event::NoSpeech{}, state_event(Idle)};
        after = Idle;
        break;
      case Effect::Cancel:
        expected = {state_event(Idle)};
        after = Idle;
        break;
      case Effect::Ignored:
        break;
    }
    EXPECT_EQ(d.take(), expected);
    EXPECT_EQ(d.state(), after);
    // Valid as an absolute count because neither setup path stops the microphone.
    EXPECT_EQ(d.fakes.microphone->stops, c.effect == Effect::Finish || c.effect == Effect::Cancel ? 1 : 0);
  }
}

// The failure is set before the press. The user gets one Error event with the prefixed text, and
// no State event, because the session never left Idle.
TEST(WorkerHotkeys, MicrophoneStartFailureStaysIdleWithError) {
  LogCapture logs;
  CoreDriver d;
  d.fakes.microphone->fail_start = CoreError::audio("device busy");
  d.press();
  EXPECT_EQ(d.take(), std::vector<CoreEvent>{event::Error{"microphone problem: device busy"}});
  EXPECT_EQ(d.state(), SessionState::Idle);
  ASSERT_EQ(logs.find("dictation failed", "mu_core::runtime").size(), 1u);
}

// One block of 16000 samples at 0.3 is enough for a finished dictation to yield text, as the
// recording limit test shows. The empty lists therefore come from the cancel and not from a
// recording that was too short.
TEST(WorkerHotkeys, CancelRecognisesNothing) {
  CoreDriver d;
  d.press();
  d.record(Samples(16000, 0.3f));
  d.take();
  d.cancel();
  EXPECT_EQ(d.take(), std::vector<CoreEvent>{state_event(SessionState::Idle)});
  EXPECT_TRUE(d.fakes.transcriber->calls.empty());
  EXPECT_TRUE(d.fakes.inserter->texts.empty());
}

// The mode is read at each event, not fixed when recording starts. Under hold the release would
// have finished the recording; after the update it is ignored, and the next press finishes it.
TEST(WorkerHotkeys, NewModeJudgesTheNextEvent) {
  CoreDriver d(with_mode(HotkeyMode::Hold));
  d.press();
  d.update(with_mode(HotkeyMode::Toggle));
  d.release();
  EXPECT_EQ(d.state(), SessionState::Recording);
  d.press();
  EXPECT_EQ(d.state(), SessionState::Idle);
}

TEST(WorkerLoop, IdleWaitLastsUntilTheUnloadFallsDueAndIsShortWhileRecordingOrInMeeting) {
  CoreDriver d;
  EXPECT_EQ(d.core().wait(), std::nullopt);  // nothing to release: until a command
  // The test sets the remaining time by hand: 42 s at first, then 3 s, which is what 39 s of
  // waiting leaves.
  d.fakes.transcriber->unload_due = 42s;
  d.update(Settings{});
  EXPECT_EQ(d.core().wait(), Duration(42s));
  d.fakes.transcriber->unload_due = 3s;
  d.wait_out(39s);
  EXPECT_EQ(d.core().wait(), Duration(3s));
  d.press();
  // While recording or in a meeting the worker must wake often, for levels and time limits, so the
  // unload time no longer sets the wait.
  EXPECT_EQ(d.core().wait(), Duration(50ms));
  d.cancel();
  ASSERT_TRUE(d.start_meeting().has_value());
  EXPECT_EQ(d.core().wait(), Duration(50ms));
}

TEST(WorkerLoop, IdleTickUnloadsTheModelAfterEveryCommandAndWait) {
  Settings s;
  // The fake records the seconds passed to each unload call, so 42 shows that the setting arrives
  // and the length of the list counts the idle ticks.
  s.model_idle_unload_secs = 42;
  CoreDriver d(s);
  EXPECT_EQ(d.fakes.transcriber->unload_calls, (std::vector<std::uint64_t>{42}));  // on starting
  d.wait_out(1s);
  d.release();  // ignored while idle; the idle tick still runs
  // One call at the start, one after the wait and one after the ignored release.
  EXPECT_EQ(d.fakes.transcriber->unload_calls, (std::vector<std::uint64_t>{42, 42, 42}));
  d.press();
  d.wait_out(50ms);
  EXPECT_EQ(d.fakes.transcriber->unload_calls.size(), 3u);  // not while recording
  d.cancel();
  // Cancel returns to Idle before the tick that follows it, so that tick already unloads again.
  EXPECT_EQ(d.fakes.transcriber->unload_calls.size(), 4u);
}

// After 60 ms of idle time a level is due at once, so the press yields one with its State event.
// At 30 ms the update brings another tick but no level; 20 ms later the 50 ms are complete.
TEST(WorkerLoop, LevelEventsAtMostEvery50ms) {
  CoreDriver d;
  d.fakes.microphone->level = 0.25f;
  d.wait_out(60ms);  // the level clock runs from the worker's start, not the recording's
  d.press();
  EXPECT_EQ(d.take(), (std::vector<CoreEvent>{state_event(SessionState::Recording), event::Level{0.25f}}));
  d.wait_out(30ms);
  // Any command is followed by a tick; this one shows that ticks between two due times send
  // nothing.
  d.update(Settings{});
  EXPECT_TRUE(d.take().empty());
  d.wait_out(20ms);
  EXPECT_EQ(d.take(), std::vector<CoreEvent>{event::Level{0.25f}});
}

// The limit is inclusive: with 2 s set, recording goes on at 1999 ms and finishes at 2000 ms. It
// finishes like a release, so the text is still recognised and inserted.
TEST(WorkerLoop, RecordingLimitFinishesTheDictation) {
  LogCapture logs;
  Settings s;
  s.max_recording_secs = 2;
  CoreDriver d(s);
  d.press();
  // Without samples the dictation would end in NoSpeech and nothing would be inserted.
  d.fakes.microphone->feed(Samples(16000, 0.3f));
  d.wait_out(1999ms);
  EXPECT_EQ(d.state(), SessionState::Recording);
  d.fakes.transcriber->unload_due = 30s;  // the dictation's model is now loaded
  d.wait_out(1ms);
  EXPECT_EQ(d.state(), SessionState::Idle);
  EXPECT_TRUE(logs.has("recording limit reached", "mu_core::runtime"));
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"text"});
  // Ended by a tick, not a command: the idle wait still ends for the release.
  EXPECT_EQ(d.core().wait(), Duration(30s));
}

// No wait is needed: the tick that follows the press already finds the limit reached. Zero
// therefore does not mean unlimited, and with no samples the dictation ends in NoSpeech.
TEST(WorkerLoop, RecordingLimitOfZeroFinishesAtTheFirstTick) {
  Settings s;
  s.max_recording_secs = 0;
  CoreDriver d(s);
  d.press();
  EXPECT_EQ(d.take(), (std::vector<CoreEvent>{state_event(SessionState::Recording),
                                              state_event(SessionState::Transcribing), event::NoSpeech{},
                                              state_event(SessionState::Idle)}));
}

// One State and 300 Level events make 301, so 301 less the capacity must be dropped, each with its
// own log record. The capacity has to stay below 301 for this to test anything, and the default
// recording limit above the 15 s that the waits add up to.
TEST(WorkerLoop, FullEventQueueDropsWithARecordAndGoesOn) {
  LogCapture logs;
  CoreDriver d;
  d.press();  // one State event
  for (int i = 0; i < 300; ++i) d.wait_out(50ms);  // 300 Level events
  EXPECT_EQ(logs.find("event queue full, dropping event", "mu_core::runtime").size(), 301u - kEventQueueCapacity);
  EXPECT_EQ(d.take().size(), kEventQueueCapacity);
  // The take has emptied the queue, so the Idle event gets through: a full queue loses events but
  // does not stop the worker.
  d.cancel();
  EXPECT_EQ(d.take(), std::vector<CoreEvent>{state_event(SessionState::Idle)});
}

// Loads once while idle and once while recording. A failed load is only logged: no Error event is
// sent and the recording goes on, which the single State event at the end confirms.
TEST(WorkerLoop, ReloadModelLoadsTheCurrentModelInAnyState) {
  LogCapture logs;
  Settings s;
  s.model_id = "whisper-small";
  s.language = std::nullopt;
  CoreDriver d(s);
  d.send(command::ReloadModel{});
  d.press();
  d.fakes.transcriber->fail_load = CoreError::model("file missing");
  d.send(command::ReloadModel{});
  // The failed second load is listed too, as the fake notes the request in either case.
  EXPECT_EQ(d.fakes.transcriber->loads, (std::vector<ModelRequest>{{"whisper-small", std::nullopt},
                                                                    {"whisper-small", std::nullopt}}));
  const auto warnings = logs.find("model warm-up failed", "mu_core::runtime");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("error"), "speech model unavailable: file missing");
  EXPECT_EQ(d.take(), std::vector<CoreEvent>{state_event(SessionState::Recording)});
  EXPECT_EQ(d.state(), SessionState::Recording);
}

// The release is ignored in Idle and sets no new state, so the press leaves the one record.
TEST(WorkerLoop, SetStateLogsOnlyChanges) {
  LogCapture logs;
  CoreDriver d;
  d.release();
  d.press();
  const auto records = logs.find("session state", "mu_core::runtime");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field_text("state"), "Recording");
}

TEST(WorkerLoop, ShutdownWhileRecordingDiscardsTheRecordingSilently) {
  LogCapture logs;
  CoreDriver d;
  d.press();
  d.fakes.microphone->feed(Samples(16000, 0.3f));
  d.take();
  // A false return means the loop has ended. Unlike a cancel, shutdown sends no Idle event, but it
  // still stops the microphone.
  EXPECT_FALSE(d.send(command::Shutdown{}));
  EXPECT_TRUE(d.take().empty());
  EXPECT_EQ(d.fakes.microphone->stops, 1);
  EXPECT_TRUE(d.fakes.transcriber->calls.empty());
  EXPECT_TRUE(logs.has("dictation worker stopped", "mu_core::runtime"));
}

// --- meeting commands ---

struct RefusalCase {
  std::string name;
  // Brings the driver into the situation in which the start is refused.
  std::function<void(CoreDriver&)> arrange;
  CoreError error;
  // Meeting id and length in milliseconds, as the fake sink lists them. It is empty in the rows
  // below, so a refused start must not report a closed meeting.
  std::vector<std::pair<std::int64_t, std::uint64_t>> closed;
};

// Each setting that a port takes, read where the fake received it: at a
// dictation, a meeting start, or a dictation after UpdateSettings.
TEST(WorkerSettings, ReachThePorts) {
  using Starts = std::vector<std::optional<std::string>>;
  // The path that carries the setting to a port. UpdateThenDictation changes the model after the
  // worker has started, which shows that the worker does not keep its first settings.
  enum class Run { Dictation, Meeting, UpdateThenDictation };
  struct Case {
    std::string name;
    std::function<void(Settings&)> set;
    Run run;
    // Looks at what the fakes received. The peak is the loudest sample that reached the
    // transcriber; the two quiet speech rows use it.
    std::function<void(testing::FakePorts&, float peak)> check;
  };
  const Settings defaults;
  // The checks assert on the size of a call list before reading its entries. Such an ASSERT leaves
  // the lambda, not the test, so the remaining cases still run.
  const std::vector<Case> cases = {
      {"input_device", [](Settings& s) { s.input_device = "pulse:desk"; }, Run::Dictation,
       [](testing::FakePorts& f, float) { EXPECT_EQ(f.microphone->starts, Starts{"pulse:desk"}); }},
      {"computer_audio_meeting_device", [](Settings& s) { s.meeting_device = "loopback:pulse:out"; }, Run::Meeting,
       [](testing::FakePorts& f, float) {
         EXPECT_EQ(f.microphone->starts, Starts{"loopback:pulse:out"});
         // The chosen meeting device is itself a loopback, so it takes the place of the microphone
         // and the separate computer audio source stays off.
         EXPECT_TRUE(f.computer_audio->starts.empty());
       }},
      {"meeting_without_computer_audio", [](Settings& s) { s.meeting_computer_audio = false; }, Run::Meeting,
       [](testing::FakePorts& f, float) {
         EXPECT_EQ(f.microphone->starts, Starts{std::nullopt});
         EXPECT_TRUE(f.computer_audio->starts.empty());
       }},
      {"model_request",
       [](Settings& s) {
         s.model_id = "whisper-small";
         s.language = "de";
       },
       Run::Dictation,
       [](testing::FakePorts& f, float) {
         ASSERT_FALSE(f.transcriber->calls.empty());
         for (const auto& call : f.transcriber->calls) EXPECT_EQ(call.request, (ModelRequest{"whisper-small", "de"}));
       }},
      {"model_request_after_update", [](Settings&) {}, Run::UpdateThenDictation,
       [](testing::FakePorts& f, float) {
         ASSERT_FALSE(f.transcriber->calls.empty());
         for (const auto& call : f.transcriber->calls) {
           EXPECT_EQ(call.request, (ModelRequest{"parakeet-v2-en-int8", std::nullopt}));
         }
       }},
      {"cleanup_options",
       [](Settings& s) { s.cleanup = {.remove_fillers = false, .auto_capitalize = false, .spoken_punctuation = false,
                                      .trailing_space = true}; },
       Run::Dictation,
       [](testing::FakePorts& f, float) {
         ASSERT_EQ(f.cleaner->calls.size(), 1u);
         EXPECT_EQ(f.cleaner->calls[0].second.cleanup,
                   (CleanupOptions{.remove_fillers = false, .auto_capitalize = false, .spoken_punctuation = false,
                                   .trailing_space = true}));
       }},
      {"default_cleanup_options", [](Settings&) {}, Run::Dictation,
       [&](testing::FakePorts& f, float) {
         ASSERT_EQ(f.cleaner->calls.size(), 1u);
         EXPECT_EQ(f.cleaner->calls[0].second.cleanup, defaults.cleanup);
       }},
      {"quiet_speech_boosted", [](Settings& s) { s.boost_quiet_speech = true; }, Run::Dictation,
       [](testing::FakePorts&, float peak) { EXPECT_FLOAT_EQ(peak, 0.16f); }},  // 0.02 raised by the most, 8
      {"quiet_speech_as_recorded", [](Settings& s) { s.boost_quiet_speech = false; }, Run::Dictation,
       [](testing::FakePorts&, float peak) { EXPECT_FLOAT_EQ(peak, 0.02f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.set(s);
    CoreDriver d(s);
    float peak = 0.0f;
    // Replaces the fake's recognition to measure the samples after any boost. It still returns
    // "text", so the dictation runs on through cleanup and insertion. The maximum runs over all
    // calls, as one dictation may make several.
    d.fakes.transcriber->script = [&peak](std::span<const float> samples, const ModelRequest&) {
      for (float x : samples) peak = std::max(peak, std::abs(x));
      return Result<Transcript>(Transcript{"text", std::nullopt});
    };
    if (c.run == Run::Meeting) {
      ASSERT_TRUE(d.start_meeting().has_value());
    } else {
      if (c.run == Run::UpdateThenDictation) {
        Settings updated = s;
        // Both fields differ from what the worker started with, so the check fails if the old
        // request is used.
        updated.model_id = "parakeet-v2-en-int8";
        updated.language = std::nullopt;
        d.update(updated);
      }
      d.press();
      d.fakes.microphone->feed(Samples(8000, 0.02f));
      d.release();
      // Confirms that the dictation ran to its end; otherwise a peak of 0 could have come from
      // audio that never arrived.
      EXPECT_EQ(d.fakes.inserter->texts.size(), 1u);
    }
    c.check(d.fakes, peak);
  }
}

// The caller gets the error of the failing port unchanged, and the session stays as it was: still
// recording, still in the first meeting, or idle.
TEST(WorkerMeetings, RefusedStartsAreRepliedAndChangeNothing) {
  const std::vector<RefusalCase> cases = {
      {"while_recording", [](CoreDriver& d) { d.press(); },
       CoreError::config("finish the current dictation before starting a meeting"), {}},
      {"while_in_a_meeting", [](CoreDriver& d) { ASSERT_TRUE(d.start_meeting().has_value()); },
       CoreError::config("finish the current dictation before starting a meeting"), {}},
      {"sink_fails", [](CoreDriver& d) { d.fakes.meetings->fail_open = CoreError::store("disk full"); },
       CoreError::store("disk full"), {}},
      {"microphone_fails", [](CoreDriver& d) { d.fakes.microphone->fail_start = CoreError::audio("gone"); },
       CoreError::audio("gone"), {}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDriver d;
    c.arrange(d);
    // Taken after the arrangement, because two of the cases are not idle at this point.
    const SessionState before = d.state();
    d.take();
    EXPECT_EQ(d.start_meeting(), Result<std::int64_t>(fail(c.error)));
    EXPECT_EQ(d.state(), before);
    // Level events are left out because a running recording or meeting may send them at any tick.
    EXPECT_TRUE(d.take_without_levels().empty());
    EXPECT_EQ(d.fakes.meetings->closed, c.closed);
  }
}

TEST(WorkerMeetings, WithoutMeetingSinkEveryStartIsRefusedAndDictationStillWorks) {
  // Without the optional ports there is no meeting sink. The start is answered with an error
  // rather than left waiting, and the dictation after it still inserts its text.
  CoreDriver d(Settings{}, /*optional_ports=*/false);
  EXPECT_EQ(d.start_meeting(), Result<std::int64_t>(fail(CoreError::store("meeting storage is not available"))));
  d.press();
  d.fakes.microphone->feed(Samples(8000, 0.3f));
  d.release();
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{"text"});
}

// Follows one meeting through sink, microphone, computer audio and labeller. No samples are fed,
// so progress and end both report 0 segments.
TEST(WorkerMeetings, StartAndStop) {
  LogCapture logs;
  Settings s;
  s.input_device = "dictation-mic";
  CoreDriver d(s);
  ASSERT_EQ(d.start_meeting("Standup"), Result<std::int64_t>(1));
  EXPECT_EQ(d.fakes.meetings->opened, std::vector<std::string>{"Standup"});
  // The dictation device does not carry over: with no meeting device set, the microphone is
  // started without a name.
  EXPECT_EQ(d.fakes.microphone->starts, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(d.fakes.computer_audio->starts, std::vector<std::optional<std::string>>{"loopback:"});
  EXPECT_EQ(d.fakes.labeller->resets, 1);
  const auto started = logs.find("meeting recording started", "mu_core::runtime::meeting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field_text("computer_audio"), "true");

  // One wait of 1500 ms brings one progress event, not one for each interval that passed. The
  // meeting ends with the same 1500 ms, in the event and in the sink.
  d.wait_out(1500ms);
  d.send(command::StopMeeting{});
  EXPECT_EQ(d.take_without_levels(),
            (std::vector<CoreEvent>{state_event(SessionState::Meeting), event::MeetingProgress{1, 0, 1500},
                                    event::MeetingEnded{1, 0, 1500}, state_event(SessionState::Idle)}));
  EXPECT_EQ(d.fakes.meetings->closed, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{1, 1500}}));
  EXPECT_EQ(d.fakes.microphone->stops, 1);
  EXPECT_EQ(d.fakes.computer_audio->stops, 1);

  // A second stop finds no meeting and must not send another MeetingEnded or Idle.
  d.send(command::StopMeeting{});
  EXPECT_TRUE(d.take().empty());
}

// The microphone is required but computer audio is not: when it fails, the meeting starts all the
// same and the log says so.
TEST(WorkerMeetings, ComputerAudioFailureRecordsTheMicrophoneAlone) {
  LogCapture logs;
  CoreDriver d;
  d.fakes.computer_audio->fail_start = CoreError::audio("no output device");
  ASSERT_TRUE(d.start_meeting().has_value());
  EXPECT_TRUE(logs.has("computer audio is not available; recording the microphone only"));
  EXPECT_EQ(logs.find("meeting recording started")[0].field_text("computer_audio"), "false");
}

// The first level is the larger of 0.2 and 0.6. Then computer audio reports NaN, which must not
// win or spoil the comparison, so the microphone's 0.2 is sent.
TEST(WorkerMeetings, LevelIsTheLouderSourceIgnoringNotANumber) {
  CoreDriver d;
  ASSERT_TRUE(d.start_meeting().has_value());
  d.take();
  d.fakes.microphone->level = 0.2f;
  d.fakes.computer_audio->level = 0.6f;
  d.wait_out(50ms);
  d.fakes.computer_audio->level = std::numeric_limits<float>::quiet_NaN();
  d.wait_out(50ms);
  EXPECT_EQ(d.take(), (std::vector<CoreEvent>{event::Level{0.6f}, event::Level{0.2f}}));
}

TEST(WorkerMeetings, MicrophoneDrainFailureEndsTheMeeting) {
  LogCapture logs;
  CoreDriver d;
  ASSERT_TRUE(d.start_meeting().has_value());
  d.take();
  d.fakes.microphone->fail_drain = CoreError::audio("unplugged");
  // The failure shows when the audio is next drained: nothing has happened at 200 ms, and at 250
  // ms the meeting ends. The events must come as error, end, then Idle.
  d.wait_out(200ms);
  EXPECT_EQ(d.state(), SessionState::Meeting);
  d.wait_out(50ms);
  EXPECT_EQ(d.take_without_levels(),
            (std::vector<CoreEvent>{event::Error{"microphone problem: unplugged"}, event::MeetingEnded{1, 0, 250},
                                    state_event(SessionState::Idle)}));
  EXPECT_TRUE(logs.has("meeting audio failed; ending the meeting", "mu_core::runtime::meeting"));
}

// Unlike a dictation, a meeting is not discarded on shutdown: it is closed in the sink and its end
// is announced. The length is 0 because no time passes.
TEST(WorkerMeetings, ShutdownEndsTheMeeting) {
  CoreDriver d;
  ASSERT_TRUE(d.start_meeting().has_value());
  d.take();
  d.send(command::Shutdown{});
  EXPECT_EQ(d.take_without_levels(),
            (std::vector<CoreEvent>{event::MeetingEnded{1, 0, 0}, state_event(SessionState::Idle)}));
  EXPECT_EQ(d.fakes.meetings->closed.size(), 1u);
}

// A caller of start_meeting that has stopped waiting must not be left with a
// meeting nobody asked for.
TEST(WorkerMeetings, ExpiredRequestStartsNothing) {
  LogCapture logs;
  CoreDriver d;
  auto [tx, rx] = bounded<Result<std::int64_t>>(1);
  // Assigning an empty receiver drops the real one, so the worker can see that nobody is waiting
  // before it opens anything.
  rx = Receiver<Result<std::int64_t>>();  // the caller gave up
  d.send(command::StartMeeting{"Late", std::move(tx)});
  EXPECT_TRUE(d.fakes.meetings->opened.empty());
  EXPECT_TRUE(d.fakes.microphone->starts.empty());
  EXPECT_EQ(d.state(), SessionState::Idle);
  EXPECT_TRUE(d.take().empty());
  EXPECT_TRUE(logs.has("meeting request expired; nothing started", "mu_core::runtime::meeting"));
}

// Here the caller is still waiting when the worker first checks and gone when the reply is due. By
// then the sink and the microphone are open, so the meeting has to be ended properly instead of
// never starting.
TEST(WorkerMeetings, RequestExpiringWhileOpeningEndsTheMeetingAtOnce) {
  LogCapture logs;
  CoreDriver d;
  auto [tx, rx] = bounded<Result<std::int64_t>>(1);
  // Shared ownership lets the microphone's start callback drop the receiver in the middle of the
  // worker's own start.
  auto caller = std::make_shared<Receiver<Result<std::int64_t>>>(std::move(rx));
  // The caller's wait runs out while the microphone starts.
  d.fakes.microphone->on_start = [caller](testing::FakeAudioSource::State&) { *caller = {}; };
  d.send(command::StartMeeting{"Late", std::move(tx)});
  EXPECT_EQ(d.fakes.meetings->opened.size(), 1u);
  // The opened meeting, id 1, must be closed again, with length 0 because no time has passed.
  EXPECT_EQ(d.fakes.meetings->closed, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{1, 0}}));
  EXPECT_EQ(d.state(), SessionState::Idle);
  EXPECT_EQ(d.fakes.microphone->stops, 1);
  // The Meeting state was already announced, so listeners need both the end and the Idle state to
  // follow it.
  EXPECT_EQ(d.take_without_levels(),
            (std::vector<CoreEvent>{state_event(SessionState::Meeting), event::MeetingEnded{1, 0, 0},
                                    state_event(SessionState::Idle)}));
  EXPECT_TRUE(logs.has("meeting reply not delivered; ending the meeting", "mu_core::runtime::meeting"));
}

}  // namespace
}  // namespace mu::core
