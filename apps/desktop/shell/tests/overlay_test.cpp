/*
 * Checks where the overlay window is placed, and when it is shown and hidden. The first tests call
 * the position arithmetic directly; the others use a fixture whose desktop is given monitors, a
 * pointer and a window size and records the requests made to it as text. A generation counter ties
 * showing to hiding: placing the overlay raises it, and a delayed hide does nothing if the number
 * has moved on since it was scheduled. The timing tests drive this through EventBridge with a
 * UiLoop running, and drain the loop before checking that the overlay stayed.
 */
#include "murmel/overlay.h"

#include <future>

#include "mu/core/testing/log_capture.h"
#include "murmel/app_state.h"
#include "murmel/bridge.h"
#include "murmel/placement.h"
#include "small_windows.h"

namespace murmel {
namespace {

using mu::core::SessionState;
using mu::core::testing::LogCapture;
using testing::monitor;
namespace ev = mu::core::event;

// 24 × -1.1 is -26.4 and must give -26, where rounding down would give -27. NaN and values beyond
// 32 bits have to be caught before the conversion, since casting them to an integer is undefined
// in C++.
TEST(ScaledMarginTest, TruncatesTowardZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::tuple<double, double, std::int32_t>> cases = {
      {24, 1.0, 24},  {24, 1.1, 26},   {24, 1.25, 30},  {24, 1.5, 36},   {24, 1.75, 42},
      {72, 2.0, 144}, {24, -1.1, -26}, {24, nan, 0},    {24, 1e300, std::numeric_limits<std::int32_t>::max()},
      {24, -1e300, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [base, scale, want] : cases) EXPECT_EQ(scaled_margin(base, scale), want) << scale;
}

// A width of 0xFFFFFFFF doesn't fit a signed 32-bit number and is taken as 0, so x is 1000 / 2 =
// 500. A width of 200 gives (1000 - 200) / 2 = 400, and 1201 gives -100.5, cut to -100.
TEST(SmallWindowPositionTest, SizesOutOfRangeCountAsNothing) {
  const Monitor m = monitor(0, 0, 1000, 800);
  EXPECT_EQ(small_window_position(m, {0xFFFFFFFFu, 10}, Anchor::TopCentre, 24), (PhysicalPosition{500, 24}));
  EXPECT_EQ(small_window_position(m, {200, 50}, Anchor::TopCentre, 24), (PhysicalPosition{400, 24}));
  // A window wider than the work area goes left of it, by half the excess.
  EXPECT_EQ(small_window_position(m, {1201, 50}, Anchor::TopCentre, 24), (PhysicalPosition{-100, 24}));
}

class OverlayTest : public testing::SmallWindowFixture {
 protected:
  std::atomic<std::uint64_t> generation{0};
};

TEST_F(OverlayTest, PlacementFollowsThePointersMonitorAndScale) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    std::optional<PhysicalPosition> pointer;
    std::optional<PhysicalSize> outer;
    bool show_overlay;
    std::vector<std::string> want;
  };
  // Builds the expected requests in order: the move comes before the show, so the window doesn't
  // appear in its old place first. An empty string stands for a window shown where it is.
  auto shown = [](std::string move) {
    std::vector<std::string> out;
    if (!move.empty()) out.push_back("move overlay " + move);
    out.push_back("show overlay");
    out.push_back("ignore-mouse overlay on");
    return out;
  };
  const PhysicalSize pill{280, 64};
  auto scaled = [](double s) {
    return PhysicalSize{static_cast<std::uint32_t>(280 * s), static_cast<std::uint32_t>(64 * s)};
  };
  // Work area 1920 × 1040 above a bottom bar of 40.
  const std::vector<Case> cases = {
      {"100 %", {monitor(0, 0, 1920, 1080)}, PhysicalPosition{5, 5}, pill, true, shown("820,904")},
      {"125 %", {monitor(0, 0, 1920, 1080, 1.25)}, PhysicalPosition{5, 5}, scaled(1.25), true, shown("785,870")},
      {"150 %", {monitor(0, 0, 1920, 1080, 1.5)}, PhysicalPosition{5, 5}, scaled(1.5), true, shown("750,836")},
      {"175 %", {monitor(0, 0, 1920, 1080, 1.75)}, PhysicalPosition{5, 5}, scaled(1.75), true, shown("715,802")},
      {"200 %", {monitor(0, 0, 1920, 1080, 2.0)}, PhysicalPosition{5, 5}, scaled(2.0), true, shown("680,768")},
      // 1641 spare pixels: 820 left of the pill, 821 right of it.
      {"an odd spare width", {monitor(0, 0, 1921, 1080)}, PhysicalPosition{5, 5}, pill, true, shown("820,904")},
      {"the pointer's second monitor",
       {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.5)},
       PhysicalPosition{2000, 300},
       scaled(1.5),
       true,
       shown("2990,1196")},
      {"no pointer: the primary monitor",
       {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)},
       std::nullopt,
       pill,
       true,
       shown("820,904")},
      {"no monitor", {}, PhysicalPosition{5, 5}, pill, true, shown("")},
      {"no size", {monitor(0, 0, 1920, 1080)}, PhysicalPosition{5, 5}, std::nullopt, true, shown("")},
      {"the overlay turned off", {monitor(0, 0, 1920, 1080)}, PhysicalPosition{5, 5}, pill, false, {"hide overlay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop().set_monitors(c.monitors);
    desktop().set_pointer(c.pointer);
    desktop().set_outer_size("overlay", c.outer);
    state->settings.with([&](mu::core::Settings& s) { s.show_overlay = c.show_overlay; });
    desktop().clear_requests();
    LogCapture logs;
    const std::uint64_t before = generation.load();
    place_overlay(*app, generation);
    // The counter goes up even when the overlay is turned off or can't be positioned, so a hide
    // scheduled earlier is out of date in those cases too.
    EXPECT_EQ(generation.load(), before + 1);
    EXPECT_EQ(desktop().requests(), c.want);
    // The length of the list picks out the cases: two requests mean shown without a move, which is
    // when the log line is due. A moved overlay has three and one turned off has one.
    EXPECT_EQ(logs.has("no monitor info; leaving overlay where it is", "murmel_lib::overlay"),
              c.want.size() == 2);
  }
}

TEST_F(OverlayTest, WithoutTheWindowNothingHappensAndNothingIsLogged) {
  ASSERT_TRUE(desktop().destroy_window("overlay"));
  testing::UiLoop loop(desktop());
  desktop().clear_requests();
  LogCapture logs;
  // Shared ownership, because a scheduled hide reads the counter after the call that scheduled it
  // has returned.
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(0);
  place_overlay(*app, *shared);
  schedule_overlay_hide(*app, shared);
  EXPECT_TRUE(desktop().requests().empty());
  EXPECT_TRUE(testing::records_at(logs, "murmel_lib::overlay") == 0);
}

class OverlayTimingTest : public testing::SmallWindowFixture {
 protected:
  bool hidden() { return !desktop().window("overlay")->visible; }
};

// The sleeps only prove something while the hide delay lies between 500 and 1000 ms: the first
// hide must still be pending when Recording arrives, and the second must fall due while the UI
// thread is blocked.
TEST_F(OverlayTimingTest, IdleHidesAfterTheDelayUnlessSomethingNewerShowedIt) {
  testing::UiLoop loop(desktop());
  EventBridge bridge(app);
  bridge.handle(ev::Done{1, mu::core::InsertOutcome::pasted(), 5});
  ASSERT_FALSE(hidden());

  // Idle, then a new recording 500 ms later: the first hide finds a newer generation.
  bridge.handle(ev::State{SessionState::Idle});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bridge.handle(ev::State{SessionState::Recording});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  loop.drain();
  EXPECT_FALSE(hidden());

  // The hide is due while the UI thread is busy and a show comes in between:
  // the comparison runs with the hide, after the show, and keeps the overlay.
  bridge.handle(ev::State{SessionState::Idle});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Keeps the UI thread busy until the promise is set. A shared_future can be copied into the
  // lambda, which a plain future can't.
  desktop().post([released] { released.wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bridge.handle(ev::State{SessionState::Transcribing});
  // Must come before drain(), as the UI thread can't get to later work until the wait ends.
  release.set_value();
  loop.drain();
  EXPECT_FALSE(hidden());
  // Stricter than being visible at the end: it also rules out a hide that a later show covered up.
  EXPECT_TRUE(desktop().requests("hide").empty());

  // Done, then Idle: visible for the delay, hidden after it.
  bridge.handle(ev::Done{1, mu::core::InsertOutcome::pasted(), 5});
  // Taken before the event is handled, so the measured time can't come out shorter than the real
  // delay.
  const auto idle_at = std::chrono::steady_clock::now();
  bridge.handle(ev::State{SessionState::Idle});
  // Only a ceiling for a slow machine; the loop ends as soon as the overlay is hidden.
  const auto deadline = idle_at + std::chrono::seconds(20);
  while (!hidden() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hidden());
  EXPECT_GE(std::chrono::steady_clock::now() - idle_at, kOverlayHideDelay);
}

TEST_F(OverlayTimingTest, TurnedOffTheOverlayNeverShows) {
  state->settings.with([](mu::core::Settings& s) { s.show_overlay = false; });
  testing::UiLoop loop(desktop());
  EventBridge bridge(app);
  for (auto s : {SessionState::Recording, SessionState::Transcribing, SessionState::Inserting}) {
    bridge.handle(ev::State{s});
  }
  bridge.handle(ev::NoSpeech{});
  EXPECT_TRUE(desktop().requests("show").empty());
  // Three states and NoSpeech make four events, each asking for a hide in place of a show.
  EXPECT_EQ(desktop().requests("hide overlay").size(), 4u);
}

}  // namespace
}  // namespace murmel
