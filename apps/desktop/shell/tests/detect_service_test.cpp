/*
 * Checks how a call seen at the microphone turns into a question bubble or a recording, and when a
 * recorded call is stopped. The first test drives detect_step alone, with a fake clock and
 * scripted inputs, and compares the actions it returns. The service tests run whole cycles through
 * run_detect_cycle, where the inputs come from the app state and the actions reach the desktop,
 * the engine and the store. A DetectState lives across the cycles of one scenario and carries the
 * timing, so the cycles must run in order of time.
 */
#include "murmel/detect_service.h"

#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/log_capture.h"
#include "murmel/app_state.h"
#include "small_windows.h"

namespace murmel {
namespace {

using mu::core::SessionState;
using mu::core::testing::FakeClock;
using mu::core::testing::LogCapture;
using namespace std::chrono_literals;

// One scripted cycle: when it runs (seconds from the start) and what it reads.
struct Cycle {
  int at;
  std::optional<std::string> detected;
  // The actions this cycle must return; the default means that nothing happens.
  DetectActions want{};
  SessionState session = SessionState::Idle;
  // Whether the running meeting was started for a call. Only such a meeting may be stopped
  // automatically.
  bool call_meeting = false;
  int silent = 0;  // seconds since the last speech
  bool detect = true;
  int extra_ms = 0;  // added to `at`
};

DetectActions none() { return {}; }
DetectActions bubble(std::string name) { return {.show_bubble = std::move(name)}; }
DetectActions start(std::string name) { return {.start_call = std::move(name)}; }
DetectActions destroy() { return {.destroy_bubble = true}; }
DetectActions stop() { return {.stop_call = true}; }

const std::optional<std::string> kNothing;
const std::string kZoom = "Zoom";

// A call confirmed at 6 s with a bubble, as the first cycles of many cases.
std::vector<Cycle> confirmed(std::vector<Cycle> rest, DetectActions at_six = bubble("Zoom")) {
  // The run begins at 0 s. At 4 s it has lasted 4 s, below the 5 s needed, so the cycle at 6 s is
  // the first to confirm the call.
  std::vector<Cycle> cycles = {{0, kZoom}, {2, kZoom}, {4, kZoom}, {6, kZoom, at_six}};
  cycles.insert(cycles.end(), rest.begin(), rest.end());
  return cycles;
}

// A call meeting running for cycles from `from` to `to` seconds, every 2 s,
// with the call still detected.
std::vector<Cycle> running(int from, int to, std::optional<std::string> detected, int silent_at_from) {
  std::vector<Cycle> out;
  for (int t = from; t <= to; t += 2) {
    // The silence grows with the time: starting at 8 s with 296 gives 296 at 8 s and 298 at 10 s.
    out.push_back({t, detected, none(), SessionState::Meeting, true, silent_at_from + (t - from)});
  }
  return out;
}

TEST(DetectStepTest, ScriptedCycles) {
  struct Case {
    std::string name;
    bool auto_start;
    std::vector<Cycle> cycles;
    // A record is written when the detected name changes and not in every cycle, so a name that
    // stays gives one entry and a pause gives "none".
    std::vector<std::string> reports;  // "call" of each detection record
    // After 300 s of silence a call meeting stops although the call goes on. A call counts as
    // ended after 20 s away: gone at 8 s, ended at 28 s. From then on 20 s of silence are enough,
    // so 19 at 30 s waits and 20 at 32 s stops. Speech can delay this for 180 s, counted from 28
    // s: 206 s still waits, 208 s stops.
    std::vector<std::string> stops;    // the stop records' messages
  };
  // A change of name does not restart the run: Zoom from 0 s and Teams from 4 s confirm Teams at 6
  // s. A bubble raised at 6 s goes at 66 s. A gap under 20 s keeps the call, and another
  // application ends the gap: nothing at 8 s, Slack at 27 s, nothing again from 30 s makes only 18
  // s by 48 s. Switching detection off forgets the run, so on again at 10 s confirms at 16 s.
  const std::vector<Case> cases = {
      {"a hold shorter than 5 s is never acted on",
       false,
       {{0, kZoom}, {2, kZoom}, {4, kZoom}, {6, kNothing}, {8, kZoom}, {10, kZoom}, {12, kNothing}},
       {"Zoom", "none", "Zoom", "none"},
       {}},
      {"one run across applications confirms the later name",
       false,
       {{0, kZoom}, {2, kZoom}, {4, "Microsoft Teams"}, {6, "Microsoft Teams", bubble("Microsoft Teams")}},
       {"Zoom", "Microsoft Teams"},
       {}},
      {"a run measured in whole seconds: 4.9 s is not yet 5",
       false,
       {{0, kZoom}, {4, kZoom, none(), SessionState::Idle, false, 0, true, 900}, {5, kZoom, bubble("Zoom")}},
       {"Zoom"},
       {}},
      {"auto-start records the call instead of asking",
       true,
       {{0, "Webex"}, {2, "Webex"}, {4, "Webex"}, {6, "Webex", start("Webex")}, {8, "Webex"}},
       {"Webex"},
       {}},
      {"a call confirmed during a meeting gets neither",
       true,
       {{0, kZoom}, {6, kZoom, none(), SessionState::Meeting}},
       {"Zoom"},
       {}},
      {"an unanswered bubble goes after 60 s and no second one comes",
       false,
       confirmed({{8, kZoom}, {64, kZoom}, {66, kZoom, destroy()}, {68, kZoom}, {200, kZoom}}),
       {"Zoom"},
       {}},
      {"a meeting started by hand removes the bubble and is never stopped",
       false,
       confirmed({{8, kZoom, destroy(), SessionState::Meeting},
                  {400, kZoom, none(), SessionState::Meeting, false, 390},
                  {402, kNothing, none(), SessionState::Meeting, false, 392},
                  {422, kNothing, none(), SessionState::Meeting, false, 412},
                  {700, kNothing, none(), SessionState::Meeting, false, 700}}),
       {"Zoom", "none"},
       {}},
      {"after Not now a new bubble needs 20 s away and 5 s back",
       false,
       confirmed({{8, kNothing}, {26, kNothing}, {28, kNothing, destroy()}, {30, kZoom}, {34, kZoom},
                  {36, kZoom, bubble("Zoom")}}),
       {"Zoom", "none", "Zoom"},
       {}},
      {"gaps under 20 s keep the same call",
       false,
       confirmed({{8, kNothing}, {26, kNothing}, {27, "Slack"}, {30, kNothing}, {48, kZoom}, {60, kZoom}}),
       {"Zoom", "none", "Slack", "none", "Zoom"},
       {}},
      {"300 s of silence stop a call meeting while the call goes on",
       true,
       [] {
         auto c = confirmed({}, start("Zoom"));
         auto r = running(8, 10, kZoom, 296);
         c.insert(c.end(), r.begin(), r.end());
         // The silence reaches 300 s here, after 298 s in the cycle at 10 s.
         c.push_back({14, kZoom, stop(), SessionState::Meeting, true, 300});
         // With the mark gone the meeting no longer counts as one for a call, so the longer
         // silence does not ask for a second stop.
         c.push_back({16, kZoom, none(), SessionState::Meeting, false, 302});
         return c;
       }(),
       {"Zoom"},
       {"nobody has spoken for a long time; saving the meeting"}},
      {"after the call ended, 20 s of silence stop it",
       true,
       confirmed({{8, kNothing, none(), SessionState::Meeting, true, 0},
                  {28, kNothing, none(), SessionState::Meeting, true, 0},
                  {30, kNothing, none(), SessionState::Meeting, true, 19},
                  {32, kNothing, stop(), SessionState::Meeting, true, 20}},
                 start("Zoom")),
       {"Zoom", "none"},
       {"the call ended; saving the meeting"}},
      {"180 s after the call's end it stops even while people speak",
       true,
       confirmed({{8, kNothing, none(), SessionState::Meeting, true, 0},
                  {28, kNothing, none(), SessionState::Meeting, true, 0},
                  {206, kNothing, none(), SessionState::Meeting, true, 1},
                  {208, kNothing, stop(), SessionState::Meeting, true, 1}},
                 start("Zoom")),
       {"Zoom", "none"},
       {"the call ended; saving the meeting"}},
      {"a call ending during a meeting by hand leaves nothing to stop",
       false,
       confirmed({{8, kNothing, destroy(), SessionState::Meeting}, {28, kNothing, none(), SessionState::Meeting},
                  {30, kNothing, none(), SessionState::Idle}, {32, kZoom, none(), SessionState::Meeting, true, 50},
                  {34, kZoom, none(), SessionState::Meeting, true, 50}}),
       {"Zoom", "none", "Zoom"},
       {}},
      {"detection off removes the bubble; on again starts a new run without a record",
       false,
       confirmed({{8, kZoom, destroy(), SessionState::Idle, false, 0, false},
                  {10, kZoom},
                  {14, kZoom},
                  {16, kZoom, bubble("Zoom")}}),
       {"Zoom"},
       {}},
      {"detection off suspends the auto-stop",
       true,
       confirmed({{8, kZoom, none(), SessionState::Meeting, true, 400, false},
                  {10, kZoom, stop(), SessionState::Meeting, true, 400}},
                 start("Zoom")),
       {"Zoom"},
       {"nobody has spoken for a long time; saving the meeting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto start_at = clock.now();
    // One state for the whole case; a new one per cycle would forget the run, the bubble and the
    // call.
    DetectState state;
    LogCapture logs;
    for (const auto& cycle : c.cycles) {
      SCOPED_TRACE("at " + std::to_string(cycle.at) + " s");
      // Set from the fixed start and not advanced, so the times in the table are absolute. At 4 s
      // with 900 ms extra the run has lasted 4.9 s, which counts as 4 whole seconds and does not
      // confirm.
      clock.set(start_at + std::chrono::seconds(cycle.at) + std::chrono::milliseconds(cycle.extra_ms));
      DetectInputs in;
      in.meeting_detect = cycle.detect;
      in.meeting_auto_start = c.auto_start;
      in.session = cycle.session;
      in.call_meeting = cycle.call_meeting;
      in.last_speech_at = clock.now() - std::chrono::seconds(cycle.silent);
      in.detected = cycle.detected;
      const DetectActions got = detect_step(state, clock, in);
      EXPECT_EQ(got, cycle.want) << "bubble " << got.show_bubble.value_or("-") << " start "
                                 << got.start_call.value_or("-") << " stop " << got.stop_call << " destroy "
                                 << got.destroy_bubble;
      // The step only asks for a bubble. Its caller notes when the bubble went up, and the 60 s
      // until its removal count from that moment.
      if (got.show_bubble) state.bubble_shown_at = clock.now();
    }
    std::vector<std::string> reports, stops;
    for (const auto& r : logs.find("call detection: what the microphone shows", "murmel_lib::detect_service")) {
      reports.push_back(r.field_text("call").value_or("?"));
    }
    for (const auto& r : logs.sink().records()) {
      // Both stop messages share these words, so a stop for either reason is caught here, and the
      // full text then tells which one it was.
      if (r.message.find("saving the meeting") != std::string::npos) stops.push_back(r.message);
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(stops, c.stops);
  }
}

TEST(PromptPageTest, TheWholeNameIsPercentEncoded) {
  // A space becomes %20 and not a plus sign. Characters such as & and # would otherwise end the
  // value or the query. The accented letter is encoded byte by byte from its UTF-8 form, giving
  // %C3%A9, while the dash, dot, underscore and tilde stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zoom", "prompt.html?app=Zoom"},
      {"GoTo Meeting", "prompt.html?app=GoTo%20Meeting"},
      {"Jitsi Meet", "prompt.html?app=Jitsi%20Meet"},
      {"A&b=c#d%e", "prompt.html?app=A%26b%3Dc%23d%25e"},
      {"Café-1.2_x~", "prompt.html?app=Caf%C3%A9-1.2_x~"},
  };
  for (const auto& [name, page] : cases) EXPECT_EQ(prompt_page(name), page);
}

class DetectServiceTest : public testing::SmallWindowFixture {
 protected:
  void cycle_at(int secs, const MeetingDetector& detector) {
    // The time is counted from the start of the test, so calls must come with rising seconds. The
    // detection state is the fixture's and carries over.
    clock.set(start_at + std::chrono::seconds(secs));
    run_detect_cycle(*app, ds, clock, detector);
  }
  FakeClock clock;
  // Declared after the clock, because members are initialised in order of declaration and this one
  // reads it.
  mu::core::Instant start_at = clock.now();
  DetectState ds;
};

TEST_F(DetectServiceTest, AConfirmedCallRaisesTheBubbleCentredBelowTheTop) {
  int asked = 0;
  MeetingDetector detector = [&]() -> std::optional<std::string> {
    ++asked;
    return "GoTo Meeting";
  };
  cycle_at(0, detector);
  cycle_at(6, detector);
  // The detector is asked once in each cycle.
  EXPECT_EQ(asked, 2);
  const auto w = desktop().window("prompt");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec, prompt_window_spec("GoTo Meeting"));
  EXPECT_EQ(w->spec.page, "prompt.html?app=GoTo%20Meeting");
  EXPECT_EQ(w->spec.title, "Murmel meeting");
  EXPECT_EQ(w->spec.size, (LogicalSize{480, 64}));
  EXPECT_FALSE(w->spec.visible || w->spec.resizable || w->spec.decorations || w->spec.shadow || w->spec.focused);
  EXPECT_TRUE(w->spec.transparent && w->spec.always_on_top && w->spec.skip_taskbar);
  EXPECT_TRUE(w->visible);
  // The window is built hidden, moved and only then shown, so it does not appear in the wrong
  // place first. Centring 480 on a 1920 wide monitor gives 720.
  EXPECT_EQ(requests_for("prompt"),
            (std::vector<std::string>{"build prompt", "move prompt 720,24", "show prompt"}));
  EXPECT_EQ(ds.bubble_shown_at, clock.now());

  // Detection switched off: the bubble goes and the detector is not asked.
  state->settings.with([](mu::core::Settings& s) { s.meeting_detect = false; });
  cycle_at(8, detector);
  // Still 2: the setting is looked at before the detector is called.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(desktop().window("prompt"));
}

TEST_F(DetectServiceTest, ABubbleThatCannotBeBuiltIsLoggedAndNotRetried) {
  desktop().refuse("build prompt");
  LogCapture logs;
  MeetingDetector detector = [] { return std::optional<std::string>("Zoom"); };
  // The call is confirmed at 6 s and the build fails. At 8 s and 10 s it is already the current
  // call, so no new bubble is requested and the warning stays at one.
  for (int t : {0, 6, 8, 10}) cycle_at(t, detector);
  EXPECT_EQ(logs.find("cannot show the meeting bubble", "murmel_lib::detect_service").size(), 1u);
  // Left empty, because no bubble is on the screen whose 60 s could run.
  EXPECT_EQ(ds.bubble_shown_at, std::nullopt);
  EXPECT_EQ(ds.current_call, "Zoom");
}

TEST_F(DetectServiceTest, AutoStartRecordsTheCallAndMarksItsMeeting) {
  state->settings.with([](mu::core::Settings& s) { s.meeting_auto_start = true; });
  MeetingDetector detector = [] { return std::optional<std::string>("Webex"); };
  cycle_at(0, detector);
  cycle_at(6, detector);
  // With auto-start on, the call is recorded without a question.
  EXPECT_FALSE(desktop().window("prompt"));
  auto meetings = state->store->list_meetings();
  ASSERT_TRUE(meetings);
  ASSERT_EQ(meetings->size(), 1u);
  EXPECT_EQ((*meetings)[0].title, "Webex call");
  // The mark holds the id of the new meeting, which later allows an automatic stop of this one and
  // no other.
  EXPECT_EQ(state->meeting_from_call.load(), (*meetings)[0].id);
}

TEST_F(DetectServiceTest, OnlyTheMarkedMeetingIsStoppedAutomatically) {
  MeetingDetector nothing = [] { return std::optional<std::string>(); };
  state->session_state.set(SessionState::Meeting);
  // The mark of an earlier call meeting whose end never arrived; a meeting by hand runs.
  state->meeting_from_call.store(5);
  state->running_meeting.store(6);
  // 400 s are well over the 300 s limit, so the silence would justify a stop and only the
  // differing ids prevent it.
  state->last_speech_at.set(clock.now() - 400s);
  LogCapture logs;
  cycle_at(0, nothing);
  EXPECT_FALSE(logs.has("nobody has spoken for a long time; saving the meeting"));
  EXPECT_EQ(state->meeting_from_call.load(), 5);

  // Now the running meeting is the marked one, and the same silence stops it and clears the mark.
  state->running_meeting.store(5);
  cycle_at(2, nothing);
  EXPECT_TRUE(logs.has("nobody has spoken for a long time; saving the meeting"));
  EXPECT_EQ(state->meeting_from_call.load(), kNoMeeting);
  EXPECT_FALSE(logs.has("cannot stop the meeting"));

  // A stop the engine refuses is logged; the mark is already clear.
  state->engine.shutdown();
  state->meeting_from_call.store(5);
  // The mark is cleared although the stop fails, so later cycles do not try to stop the same
  // meeting again.
  cycle_at(4, nothing);
  const auto warned = logs.find("cannot stop the meeting", "murmel_lib::detect_service");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "dictation engine is not running");
  EXPECT_EQ(state->meeting_from_call.load(), kNoMeeting);
}

TEST_F(DetectServiceTest, PromptStartRemovesTheBubbleOnlyOnceTheMeetingRuns) {
  ASSERT_TRUE(show_prompt_bubble(*app, "Zoom"));
  LogCapture logs;
  auto started = meeting_prompt_start(*app, "Zoom");
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(desktop().window("prompt"));
  auto meetings = state->store->list_meetings();
  ASSERT_TRUE(meetings);
  ASSERT_EQ(meetings->size(), 1u);
  EXPECT_EQ((*meetings)[0].title, "Zoom call");
  EXPECT_EQ(state->meeting_from_call.load(), (*meetings)[0].id);

  // The engine is busy with that meeting: the page gets the reason and keeps its bubble.
  ASSERT_TRUE(show_prompt_bubble(*app, "Zoom"));
  // The first recording is still running, so a second start is refused. The mark must keep
  // pointing at the first meeting.
  auto refused = meeting_prompt_start(*app, "Zoom");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid setting: finish the current dictation before starting a meeting");
  EXPECT_TRUE(desktop().window("prompt"));
  const auto warned = logs.find("cannot start recording the call", "murmel_lib::detect_service");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), refused.error());
  EXPECT_EQ(state->meeting_from_call.load(), (*meetings)[0].id);

  meeting_prompt_dismiss(*app);
  EXPECT_FALSE(desktop().window("prompt"));
  desktop().clear_requests();
  // A second dismissal finds no window and sends no destroy request, so it may be repeated.
  meeting_prompt_dismiss(*app);
  EXPECT_TRUE(desktop().requests("destroy").empty());
}

}  // namespace
}  // namespace murmel
