/*
 * Drives the small recording window through show, resize and close over a fake desktop that logs
 * each request as text, so exact strings and physical pixel positions can be compared. Where a
 * show puts the badge depends on the monitors, the pointer, the window's outer size and
 * state->recorder_position. A move by the user writes that position and the next show reads it
 * back. The request log keeps growing until it is cleared, so tests clear it just ahead of the
 * step they check.
 */
#include "murmel/recorder_service.h"

#include "mu/core/testing/log_capture.h"
#include "murmel/app_state.h"
#include "small_windows.h"

namespace murmel {
namespace {

using mu::core::testing::LogCapture;
using testing::monitor;

class RecorderBadgeTest : public testing::SmallWindowFixture {
 protected:
  // The badge's outer size at a scale.
  void badge_at(double scale) {
    // The cast drops the fraction: at 1.25 the width 312.5 becomes 312, while the height 56 × 1.25
    // is exactly 70. The expected x values below count on this.
    desktop().set_outer_size("recorder", PhysicalSize{static_cast<std::uint32_t>(250 * scale),
                                                      static_cast<std::uint32_t>(56 * scale)});
  }
  // Keeps only the position requests, in order, since the log was last cleared.
  std::vector<std::string> moves() { return desktop().requests("move recorder"); }
};

TEST_F(RecorderBadgeTest, TheWindowIsBuiltHiddenThenPlacedListenedToAndShown) {
  show_recorder_badge(*app);
  const auto w = desktop().window("recorder");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec, recorder_window_spec());
  EXPECT_EQ(w->spec.page, "recorder.html");
  EXPECT_EQ(w->spec.title, "Murmel recording");
  EXPECT_EQ(w->spec.size, (LogicalSize{250, 56}));
  EXPECT_FALSE(w->spec.visible || w->spec.resizable || w->spec.decorations || w->spec.shadow || w->spec.focused);
  EXPECT_TRUE(w->spec.transparent && w->spec.always_on_top && w->spec.skip_taskbar);
  EXPECT_TRUE(w->visible);
  // Order matters here: the badge is placed before it is shown, so it never appears first at
  // another spot. 1646 is 1920 − 250 − 24.
  EXPECT_EQ(requests_for("recorder"), (std::vector<std::string>{"build recorder", "move recorder 1646,24",
                                                                "listen recorder", "show recorder"}));
  // Already there: untouched.
  desktop().clear_requests();
  show_recorder_badge(*app);
  EXPECT_TRUE(requests_for("recorder").empty());
  close_recorder_badge(*app);
  EXPECT_FALSE(desktop().window("recorder"));
  desktop().clear_requests();
  // Closing when no badge exists asks the desktop for nothing at all, under any label.
  close_recorder_badge(*app);
  EXPECT_TRUE(desktop().requests().empty());
}

TEST_F(RecorderBadgeTest, TheDefaultPlaceIsTopRightOfTheWorkArea) {
  struct Case {
    std::string name;
    Monitor monitor;
    std::string move;
  };
  // Right edge and top each 24 × scale from the work area's edges.
  const std::vector<Case> cases = {
      {"100 %", monitor(0, 0, 1920, 1080, 1.0), "move recorder 1646,24"},
      {"110 %", monitor(0, 0, 1920, 1080, 1.1), "move recorder 1619,26"},
      {"125 %", monitor(0, 0, 1920, 1080, 1.25), "move recorder 1578,30"},
      {"150 %", monitor(0, 0, 1920, 1080, 1.5), "move recorder 1509,36"},
      {"175 %", monitor(0, 0, 1920, 1080, 1.75), "move recorder 1441,42"},
      {"a bar at the top", monitor(0, 0, 1920, 1080, 1.0, 32, 0, 0), "move recorder 1646,56"},
      {"a bar at the right", monitor(0, 0, 1920, 1080, 1.0, 0, 48, 0), "move recorder 1598,24"},
      {"a monitor left of the primary", monitor(-1280, 0, 1280, 1024, 1.0), "move recorder -274,24"},
  };
  // At 125 % the margin is 30 and the width 312, so x = 1920 − 30 − 312 = 1578. With the bar at
  // the right the work area ends at 1920 − 48 = 1872, so x = 1872 − 24 − 250 = 1598.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop().set_monitors({c.monitor});
    // Puts the pointer 10 pixels inside the monitor under test; for the one left of the primary
    // that is x = −1270.
    desktop().set_pointer(PhysicalPosition{c.monitor.area.position.x + 10, 10});
    // Must come before the show, because the width is subtracted from the right edge to find x.
    badge_at(c.monitor.scale_factor);
    desktop().clear_requests();
    show_recorder_badge(*app);
    EXPECT_EQ(moves(), std::vector<std::string>{c.move});
    // A show with the badge already there asks for nothing, so without this close the next case
    // would see no move.
    close_recorder_badge(*app);
  }
}

TEST_F(RecorderBadgeTest, WithoutMonitorOrSizeTheBadgeStaysWhereItIs) {
  // Without a monitor there is no work area to measure from. The badge is still shown, only the
  // move is left out.
  desktop().set_monitors({});
  show_recorder_badge(*app);
  EXPECT_TRUE(moves().empty());
  EXPECT_TRUE(desktop().window("recorder")->visible);
  close_recorder_badge(*app);
  desktop().set_monitors({monitor(0, 0, 1920, 1080)});
  // A monitor is back but the outer size is unknown, so the left edge cannot be worked out and
  // again no move is asked.
  desktop().set_outer_size("recorder", std::nullopt);
  show_recorder_badge(*app);
  EXPECT_TRUE(moves().empty());
}

TEST_F(RecorderBadgeTest, ABuildFailureIsLoggedAndNothingElseIsAsked) {
  desktop().refuse("build recorder");
  LogCapture logs;
  show_recorder_badge(*app);
  const auto warned = logs.find("cannot show the recorder badge", "murmel_lib::recorder_service");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "refused: build recorder");
  // The failed build ends the sequence: no move, listen or show follows for a window that does not
  // exist.
  EXPECT_EQ(requests_for("recorder"), std::vector<std::string>{"build recorder"});
}

TEST_F(RecorderBadgeTest, TheUsersDragIsWhereTheNextBadgeAppears) {
  testing::UiLoop loop(desktop());
  desktop().set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)});
  show_recorder_badge(*app);
  loop.drain();
  // The window system's echo of the program's own placement is no drag.
  desktop().move_by_user("recorder", {1646, 24});
  // 1646,24 is exactly what the show asked for, so it is not stored. If it were, the default place
  // would turn into a fixed one.
  EXPECT_EQ(state->recorder_position.get(), std::nullopt);
  desktop().move_by_user("recorder", {2500, 300});
  EXPECT_EQ(state->recorder_position.get(), (PhysicalPosition{2500, 300}));
  close_recorder_badge(*app);

  // The pointer is on the primary monitor; the badge goes to the second one.
  desktop().clear_requests();
  show_recorder_badge(*app);
  // The stored place counts because the whole badge fits there: 2500 to 2750 lies within the
  // second monitor's 1920 to 3840.
  EXPECT_EQ(moves(), std::vector<std::string>{"move recorder 2500,300"});
  close_recorder_badge(*app);

  // That monitor is gone: the default place instead of somewhere off-screen.
  desktop().set_monitors({monitor(0, 0, 1920, 1080)});
  desktop().clear_requests();
  show_recorder_badge(*app);
  EXPECT_EQ(moves(), std::vector<std::string>{"move recorder 1646,24"});
  close_recorder_badge(*app);

  // A place that would cut the badge off at the work area's edge does not count either.
  state->recorder_position.set(PhysicalPosition{1800, 300});
  desktop().clear_requests();
  show_recorder_badge(*app);
  EXPECT_EQ(moves(), std::vector<std::string>{"move recorder 1646,24"});
  // 1800 + 250 = 2050 runs past 1920, so the place is passed over for this show, but it stays
  // stored.
  EXPECT_EQ(state->recorder_position.get(), (PhysicalPosition{1800, 300}));
}

TEST_F(RecorderBadgeTest, ResizeFoldsAndOpensTheBadgeInPlace) {
  // With no badge window a resize is silently ignored.
  recorder_resize(*app, true);
  EXPECT_TRUE(desktop().requests().empty());
  show_recorder_badge(*app);
  desktop().clear_requests();
  // Its right edge stays 24 px in from the work area's: 1646 + 250 = 1840 + 56.
  recorder_resize(*app, true);
  recorder_resize(*app, false);
  recorder_resize(*app, false);
  // Opening an open badge, or folding a folded one, repeats the resize but sends no move, since
  // the right edge is already in place. Only the real fold shifts x, by 250 − 56 = 194.
  EXPECT_EQ(desktop().requests(), (std::vector<std::string>{"resize recorder 250x56", "resize recorder 56x56",
                                                            "move recorder 1840,24", "resize recorder 56x56"}));
  EXPECT_EQ(desktop().window("recorder")->inner, (LogicalSize{56, 56}));
  desktop().clear_requests();
  recorder_resize(*app, true);
  // Opening runs the sum backwards: 1840 + 56 − 250 = 1646.
  EXPECT_EQ(desktop().requests(), (std::vector<std::string>{"resize recorder 250x56", "move recorder 1646,24"}));
  desktop().refuse("resize");
  recorder_resize(*app, false);
  // A refused resize must not be followed by the move: a badge still 250 wide at x = 1840 would
  // reach 2090, beyond the screen.
  EXPECT_EQ(desktop().window("recorder")->inner, (LogicalSize{250, 56}));
  EXPECT_EQ(desktop().window("recorder")->position, (PhysicalPosition{1646, 24}));
}

TEST_F(RecorderBadgeTest, TheFoldKeepsTheRightEdgeOfADraggedBadgeAtAnyScaleAndIsNoDrag) {
  testing::UiLoop loop(desktop());
  desktop().set_monitors({monitor(0, 0, 1920, 1080, 1.5)});
  badge_at(1.5);
  show_recorder_badge(*app);
  loop.drain();
  desktop().move_by_user("recorder", {400, 300});
  ASSERT_EQ(state->recorder_position.get(), (PhysicalPosition{400, 300}));
  desktop().clear_requests();
  // 250 and 56 logical pixels are 375 and 84 physical ones.
  recorder_resize(*app, false);
  // The right edge is 400 + 375 = 775, and 775 − 84 = 691. Using logical widths here would give
  // 594.
  EXPECT_EQ(moves(), std::vector<std::string>{"move recorder 691,300"});
  // The window system's echo of the fold is not remembered as a drag.
  desktop().move_by_user("recorder", {691, 300});
  EXPECT_EQ(state->recorder_position.get(), (PhysicalPosition{400, 300}));
  // Dragged while folded, it opens from its new right edge.
  desktop().move_by_user("recorder", {1000, 500});
  recorder_resize(*app, true);
  // The first entry is the earlier fold, as the log was not cleared. The second starts from the
  // folded badge's right edge: 1000 + 84 − 375 = 709.
  EXPECT_EQ(moves(), (std::vector<std::string>{"move recorder 691,300", "move recorder 709,500"}));
}

}  // namespace
}  // namespace murmel
