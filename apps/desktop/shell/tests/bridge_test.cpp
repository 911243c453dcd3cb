/*
 * Checks the two loops that join the engine to the outside: one carries core events to the state,
 * the windows and the pages, the other carries hotkey events to the engine. Most tests call the
 * bridge's handle directly on their own thread and then read the state and the fake desktop's list
 * of requests and emitted events. The loop tests fill a channel, drop its sender and run the loop
 * to its end. The last test starts the real threads and follows one key press from the hook to the
 * pages.
 */
#include "murmel/bridge.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "mu/core/testing/log_capture.h"
#include "murmel/detect_service.h"
#include "murmel/recorder_service.h"
#include "small_windows.h"

namespace murmel {
namespace {

using mu::core::CoreEvent;
using mu::core::InsertOutcome;
using mu::core::SessionState;
using mu::core::testing::LogCapture;
namespace ev = mu::core::event;

CoreEvent state_ev(SessionState s) { return ev::State{s}; }

class EventBridgeTest : public testing::SmallWindowFixture {};

// The table runs event sequences through a bridge and compares the session state, the call mark,
// the segment count, the speech time, the window requests and the emitted events.
TEST_F(EventBridgeTest, EventSequencesUpdateStateWindowsAndPages) {
  struct Case {
    std::string name;
    // The call mark, meaning the id in meeting_from_call before the events. It is cleared only by
    // the end of that same meeting: with 7 marked, the end of 6 leaves it and the end of 7 resets
    // it to kNoMeeting.
    std::int64_t mark_before = kNoMeeting;
    std::vector<CoreEvent> events;
    SessionState session;
    std::int64_t mark_after;
    // The highest segment count seen in the running meeting. Counts of 3, 3 and 2 leave it at 3,
    // while a new meeting starts again, so after a first meeting with 4 segments the second one's
    // first segment gives 1.
    std::uint64_t last_segments;
    // Speaks about the last event alone. A start of a meeting and a rise in the segment count
    // renew the speech time; an equal, lower or zero count does not.
    bool last_event_refreshes_speech;
    std::vector<std::string> windows;  // requests for "recorder" and "overlay"
  };
  // The overlay is shown first and made to ignore the mouse afterwards, each time it is shown.
  const std::vector<std::string> overlay_shown = {"show overlay", "ignore-mouse overlay on"};
  auto times = [](std::vector<std::string> one, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
  };
  // The badge is built and listened to before it is shown, and this happens once per meeting: a
  // repeated Meeting state adds no request.
  const std::vector<std::string> badge = {"build recorder", "listen recorder", "show recorder"};
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In the dictation case the overlay is shown four times, for Recording, Transcribing, Inserting
  // and Done, while the level and Idle add nothing. Meetings use the badge instead, and the
  // following Idle destroys it.
  const std::vector<Case> cases = {
      {"a dictation: levels do no window work",
       kNoMeeting,
       {state_ev(SessionState::Recording), ev::Level{0.5f}, state_ev(SessionState::Transcribing),
        state_ev(SessionState::Inserting), ev::Done{3, InsertOutcome::pasted(), 120}, state_ev(SessionState::Idle)},
       SessionState::Idle, kNoMeeting, 0, false, times(overlay_shown, 4)},
      {"no speech and an error show the overlay too",
       kNoMeeting,
       {ev::NoSpeech{}, ev::Error{"microphone problem: gone"}},
       SessionState::Idle, kNoMeeting, 0, false, times(overlay_shown, 2)},
      {"two meetings in a row: the second's first segment counts",
       kNoMeeting,
       {state_ev(SessionState::Meeting), ev::MeetingProgress{1, 4, 1000}, ev::MeetingEnded{1, 4, 2000},
        state_ev(SessionState::Idle), state_ev(SessionState::Meeting), ev::MeetingProgress{2, 1, 1000}},
       SessionState::Meeting, kNoMeeting, 1, true, cat({badge, {"destroy recorder"}, badge})},
      {"progress without new segments moves nothing",
       kNoMeeting,
       {state_ev(SessionState::Meeting), ev::MeetingProgress{1, 3, 1000}, ev::MeetingProgress{1, 3, 2000},
        ev::MeetingProgress{1, 2, 3000}},
       SessionState::Meeting, kNoMeeting, 3, false, badge},
      {"zero segments right after the start move nothing",
       kNoMeeting,
       {state_ev(SessionState::Meeting), ev::MeetingProgress{1, 0, 1000}},
       SessionState::Meeting, kNoMeeting, 0, false, badge},
      {"another meeting's end leaves the mark",
       7,
       {state_ev(SessionState::Meeting), ev::MeetingEnded{6, 1, 10}, state_ev(SessionState::Idle)},
       SessionState::Idle, 7, 0, false, cat({badge, {"destroy recorder"}})},
      {"the marked meeting's end clears it",
       7,
       {state_ev(SessionState::Meeting), ev::MeetingEnded{7, 1, 10}},
       SessionState::Meeting, kNoMeeting, 0, false, badge},
      {"a second Meeting leaves the badge alone",
       kNoMeeting,
       {state_ev(SessionState::Meeting), state_ev(SessionState::Meeting)},
       SessionState::Meeting, kNoMeeting, 0, true, badge},
  };
  // Without a monitor nothing is moved, which keeps the table to the requests that matter here.
  desktop().set_monitors({});
  // The app and its state are shared by the cases, and the session state is not reset. The second
  // case has no State event and reads Idle because the first one ended there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing comes before clearing, so a destroy request for the previous case's badge does not
    // count for this one.
    close_recorder_badge(*app);
    desktop().clear_requests();
    state->meeting_from_call.store(c.mark_before);
    // A new bridge for each case, so the segment count starts at 0.
    EventBridge bridge(app);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // The speech time is wiped just before the last event, so whatever is there afterwards was
      // written by that event and not by an earlier one.
      if (i + 1 == c.events.size()) state->last_speech_at.set({});
      bridge.handle(c.events[i]);
    }
    EXPECT_EQ(state->session_state.get(), c.session);
    EXPECT_EQ(state->meeting_from_call.load(), c.mark_after);
    EXPECT_EQ(bridge.last_segments(), c.last_segments);
    EXPECT_EQ(state->last_speech_at.get() != mu::core::Instant{}, c.last_event_refreshes_speech);
    std::vector<std::string> windows;
    for (const auto& r : desktop().requests()) {
      // A request reads as a verb, then a label, then details, so the label follows the first
      // space. For a request without a space, find gives npos, adding 1 wraps to 0, and the whole
      // text is compared.
      const std::string rest = r.substr(r.find(' ') + 1);
      if (rest.starts_with("recorder") || rest.starts_with("overlay")) windows.push_back(r);
    }
    EXPECT_EQ(windows, c.windows);
    std::vector<std::string> want, got;
    // The pages must get each event once and in order, including levels and progress that cause no
    // window work.
    for (const auto& e : c.events) want.push_back(mu::core::core_event_json(e));
    for (const auto& e : desktop().emitted()) {
      EXPECT_EQ(e.event, "core-event");
      // No label means the event goes to the pages in general and not to one window.
      EXPECT_EQ(e.label, std::nullopt);
      got.push_back(e.json);
    }
    EXPECT_EQ(got, want);
  }
}

// The Meeting state carries no id, so the running meeting stays unknown until the first progress
// event names it, even one with 0 segments. The end of the meeting clears it.
TEST_F(EventBridgeTest, RunningMeetingIdFollowsTheEngine) {
  EventBridge bridge(app);
  bridge.handle(state_ev(SessionState::Meeting));
  EXPECT_EQ(state->running_meeting.load(), kNoMeeting);
  bridge.handle(ev::MeetingProgress{9, 0, 1000});
  EXPECT_EQ(state->running_meeting.load(), 9);
  bridge.handle(ev::MeetingEnded{9, 0, 1000});
  EXPECT_EQ(state->running_meeting.load(), kNoMeeting);
}

// Fixes the exact JSON text the pages parse. JSON has no NaN or infinity, so both become null, and
// a level of zero keeps its decimal point.
TEST_F(EventBridgeTest, PayloadsReachThePagesAsWritten) {
  EventBridge bridge(app);
  bridge.handle(ev::Done{2, InsertOutcome::blocked("say \"no\"\\\nnever"), 7});
  bridge.handle(ev::Done{1, InsertOutcome::pasted(), 5});
  bridge.handle(ev::Level{std::numeric_limits<float>::quiet_NaN()});
  bridge.handle(ev::Level{std::numeric_limits<float>::infinity()});
  bridge.handle(ev::Level{0.0f});
  bridge.handle(ev::MeetingProgress{-3, 0, 0});
  std::vector<std::string> got;
  for (const auto& e : desktop().emitted()) got.push_back(e.json);
  // These are raw strings, so the backslashes stand as the pages receive them: the quotes, the
  // backslash and the line break in the detail are escaped. The detail field appears for the
  // blocked outcome and is left out for the pasted one.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"done","chars":2,"outcome":{"kind":"blocked","detail":"say \"no\"\\\nnever"},"latency_ms":7})",
                     R"({"type":"done","chars":1,"outcome":{"kind":"pasted"},"latency_ms":5})",
                     R"({"type":"level","level":null})",
                     R"({"type":"level","level":null})",
                     R"({"type":"level","level":0.0})",
                     R"({"type":"meeting_progress","meeting_id":-3,"segments":0,"elapsed_ms":0})",
                 }));
}

// The steps for one event do not depend on each other: a failed emit gives one warning, and the
// overlay is still placed and shown.
TEST_F(EventBridgeTest, ARefusedEmitIsLoggedAndTheOverlayStepStillRuns) {
  desktop().refuse("emit");
  LogCapture logs;
  EventBridge bridge(app);
  bridge.handle(state_ev(SessionState::Recording));
  const auto warned = logs.find("cannot emit core event", "murmel_lib::bridge");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "refused: emit core-event");
  EXPECT_EQ(requests_for("overlay"),
            (std::vector<std::string>{"move overlay 820,904", "show overlay", "ignore-mouse overlay on"}));
  // Window requests refused as well: the bridge goes on with the next event.
  desktop().refuse("show");
  desktop().refuse("build");
  bridge.handle(state_ev(SessionState::Meeting));
  bridge.handle(state_ev(SessionState::Idle));
  // The state follows both events although building, showing and emitting were refused.
  EXPECT_EQ(state->session_state.get(), SessionState::Idle);
}

// A page that came back after its web process ended starts as at its first
// load: it hears the session state, and the badge, whose page starts open,
// opens back from its folded place.
TEST_F(EventBridgeTest, AReloadedPageHearsTheSessionStateAndTheBadgeOpens) {
  EventBridge bridge(app);
  bridge.handle(state_ev(SessionState::Meeting));
  // Folds the badge first, since only a folded one lets the test see it opening again.
  recorder_resize(*app, false);
  desktop().clear_requests();
  for (const char* label : {"main", "overlay", "recorder"}) on_page_reloaded(*app, label);
  const std::string meeting = R"({"type":"state","state":"meeting"})";
  // Unlike ordinary events these carry a label, so the state goes just to the page that reloaded
  // and the other pages do not hear it twice.
  EXPECT_EQ(desktop().emitted(), (std::vector<testing::FakeDesktop::Emitted>{{"core-event", meeting, "main"},
                                                                             {"core-event", meeting, "overlay"},
                                                                             {"core-event", meeting, "recorder"}}));
  // The size is set before the position. The right edge stays put: 1646 plus 250 is 1896, which is
  // 24 short of a 1920 wide monitor, the same distance as from the top.
  EXPECT_EQ(requests_for("recorder"), (std::vector<std::string>{"resize recorder 250x56", "move recorder 1646,24"}));
}

TEST_F(EventBridgeTest, ALevelTakesNoStateLock) {
  EventBridge bridge(app);
  std::promise<void> handled;
  auto done = handled.get_future();
  // Handled on another thread while this one holds both locks a level could want.
  std::thread t;
  // Starts as a timeout, so the test fails unless the wait below reports that the level was
  // handled.
  std::future_status status = std::future_status::timeout;
  state->session_state.with([&](SessionState&) {
    state->last_speech_at.with([&](mu::core::Instant&) {
      t = std::thread([&] {
        bridge.handle(ev::Level{0.25f});
        handled.set_value();
      });
      // The wait is limited because the locks are held meanwhile; an endless wait would hang the
      // test if the level needed one of them.
      status = done.wait_for(std::chrono::seconds(20));
    });
  });
  // Joined once the locks are free, so a level stuck on one of them ends too.
  t.join();
  EXPECT_EQ(status, std::future_status::ready) << "a level waited for a state lock";
  // A level does nothing on the desktop besides the one emit.
  EXPECT_EQ(desktop().requests(), std::vector<std::string>{"emit core-event"});
}

TEST_F(EventBridgeTest, TheLoopEndsQuietlyWhenTheChannelCloses) {
  auto [sender, receiver] = mu::core::unbounded<CoreEvent>();
  ASSERT_TRUE(sender.send(state_ev(SessionState::Recording)));
  ASSERT_TRUE(sender.send(ev::Level{0.1f}));
  // Drops the last sender. The loop below runs on this thread and returns only when the channel is
  // closed and emptied, so it would otherwise never come back.
  sender = {};
  LogCapture logs;
  event_bridge_loop(app, std::move(receiver));
  // Both events were queued before the channel closed and are still delivered.
  EXPECT_EQ(desktop().emitted().size(), 2u);
  EXPECT_TRUE(testing::records_at(logs, "murmel_lib::bridge") == 0);
  EXPECT_TRUE(desktop().window("overlay")->visible);
}

class HotkeyBridgeTest : public testing::SmallWindowFixture {};

TEST_F(HotkeyBridgeTest, EveryEventAfterTheWorkerStoppedIsDroppedWithOneRecord) {
  // The engine is stopped beforehand, so each event the loop passes on is refused.
  state->engine.shutdown();
  auto [sender, receiver] = mu::core::unbounded<mu::core::HotkeyEvent>();
  for (auto e : {mu::core::HotkeyEvent::Pressed, mu::core::HotkeyEvent::Released, mu::core::HotkeyEvent::Cancel}) {
    ASSERT_TRUE(sender.send(e));
  }
  sender = {};
  LogCapture logs;
  hotkey_bridge_loop(app, std::move(receiver));
  const auto dropped = logs.find("dropping hotkey event", "murmel_lib::bridge");
  // Three events give three records: a refused event does not end the loop, and the release and
  // the cancel are treated like the press.
  ASSERT_EQ(dropped.size(), 3u);
  for (const auto& r : dropped) EXPECT_EQ(r.field_text("error"), "dictation engine is not running");
  // Counts everything the bridge logged, so the end of the channel added no record of its own.
  EXPECT_EQ(testing::records_at(logs, "murmel_lib::bridge"), 3u);
}

TEST(HotkeyBridgeStartTest, WithoutAHookNoThreadStartsAndNothingIsLogged) {
  testing::Shell shell;
  shell.fakes->hotkey->fail_start = mu::core::CoreError::hotkey("cannot install keyboard hook: no display");
  auto state = shell.boot();
  ASSERT_TRUE(state);
  shell.app->manage(state);
  // Counted after the boot, whose own threads must not be taken for a bridge.
  const std::size_t before = testing::settled_thread_count();
  LogCapture logs;
  spawn_hotkey_bridge(shell.app);
  EXPECT_EQ(testing::settled_thread_count(), before);
  EXPECT_TRUE(testing::records_at(logs, "murmel_lib::bridge") == 0);
}

// The names the system shows for this process's threads.
std::multiset<std::string> thread_names() {
  // A multiset keeps repeated names, so a bridge that was started twice would count as 2.
  std::multiset<std::string> names;
  // Linux lists a process's threads here, one folder per thread, with the name in its "comm" file.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Runs the whole set-up with its services. A press has to pass the hotkey thread, the engine and
// the event thread before a page hears about it, so the test polls for the results.
TEST(SetUpServicesTest, TheBridgesAndDetectionRunAndCarryAPressToThePages) {
  testing::Shell shell;
  shell.build_configured_windows();
  Platform platform = shell.platform();
  // Atomic, because the detection thread raises it while the test reads it.
  std::atomic<int> detections{0};
  platform.detect_meeting_app = [&detections]() -> std::optional<std::string> {
    ++detections;
    return std::nullopt;
  };
  auto done = setup_app(shell.app, shell.paths, std::move(platform), {});
  ASSERT_TRUE(done) << done.error();
  // Each thread names itself once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto names = thread_names();
  auto all_named = [&] {
    // Linux keeps 15 characters of a thread name, so the hotkey bridge shows up without its last
    // letter, while "mu-event-bridge" fits exactly.
    return names.count("mu-hotkey-bridg") && names.count("mu-event-bridge") && names.count("mu-detect");
  };
  // The three waits in this test share one deadline of 30 seconds, so a stuck thread fails the
  // test and does not hang it.
  while (!all_named() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = thread_names();
  }
  EXPECT_EQ(names.count("mu-hotkey-bridg"), 1u);
  EXPECT_EQ(names.count("mu-event-bridge"), 1u);
  EXPECT_EQ(names.count("mu-detect"), 1u);

  mu::core::Sender<mu::core::HotkeyEvent> hook;
  {
    // The sender belongs to the fake hook and is copied under its mutex; the send itself then
    // happens without the lock.
    std::lock_guard lock(shell.fakes->hotkey->mutex);
    hook = shell.fakes->hotkey->sender;
  }
  ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Pressed));
  const std::string recording = R"({"type":"state","state":"recording"})";
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : shell.desktop().emitted()) seen = seen || (e.event == "core-event" && e.json == recording);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(shell.app->state()->session_state.get(), SessionState::Recording);
  // The first detection cycle comes 2 s after the start.
  while (detections.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(detections.load(), 1);
  // Ends the recording that the press began before the engine is shut down.
  ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Cancel));
  shell.app->state()->engine.shutdown();
}

}  // namespace
}  // namespace murmel
