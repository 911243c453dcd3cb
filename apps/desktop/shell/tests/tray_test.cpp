/*
 * Checks the tray icon, its menu and the ways the main window is hidden, brought back and left for
 * good, against a fake desktop that records requests as text such as "show main". The tray tests
 * build just the windows, while the quit tests call set_up for a state with engine, store and
 * shortcuts, since those are what quitting has to release. Recorded requests are cleared before
 * the action of interest, so what remains comes from it. One test runs the desktop's loop on a
 * second thread, and another holds up the release so that the bounded wait runs out.
 */
#include "murmel/tray.h"

#include <future>

#include "mu/core/testing/log_capture.h"
#include "shell_fixture.h"

namespace murmel {
namespace {

using testing::ShellFixture;
using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;
using ButtonState = TrayIconEvent::ButtonState;

// No state is set up here, so the handlers, the "quit" item included, have to work with the
// windows alone.
class TrayTest : public ShellFixture {
 protected:
  void SetUp() override {
    build_configured_windows();
    desktop().clear_requests();
  }
};

TEST_F(TrayTest, TheTrayHasItsIdTooltipAndMenu) {
  ASSERT_TRUE(build_tray(app));
  const auto tray = desktop().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Murmel");
  // A left click is reserved for showing the main window, so it must not open the menu as well.
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 3u);
  // The ids "open" and "quit" are what on_tray_menu_event tells the items apart by, so they have
  // to change together with it.
  EXPECT_EQ(tray->menu[0], (TrayItem{"open", "Open Murmel", true, false}));
  EXPECT_TRUE(tray->menu[1].separator);
  EXPECT_EQ(tray->menu[2], (TrayItem{"quit", "Quit", true, false}));
}

TEST_F(TrayTest, OnlyALeftClickReleaseShowsTheMainWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // Each row that shows nothing differs from the first in a single field, which proves that kind,
  // button and state are all looked at. Reacting to Down too would show the window twice per
  // click.
  const std::vector<Case> cases = {
      {{Kind::Click, Button::Left, ButtonState::Up}, true},
      {{Kind::Click, Button::Left, ButtonState::Down}, false},
      {{Kind::Click, Button::Right, ButtonState::Up}, false},
      {{Kind::DoubleClick, Button::Left, ButtonState::Up}, false},
      {{Kind::Enter, Button::Left, ButtonState::Up}, false},
      {{Kind::Move, Button::Left, ButtonState::Up}, false},
      {{Kind::Leave, Button::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // Without this the "show main" of the first row would still be recorded and fail the rows
    // after it.
    desktop().clear_requests();
    on_tray_icon_event(*app, c.event);
    EXPECT_EQ(!desktop().requests("show main").empty(), c.shows) << static_cast<int>(c.event.kind);
  }
}

TEST_F(TrayTest, MenuItemsOpenQuitOrDoNothing) {
  on_tray_menu_event(*app, "unknown");
  EXPECT_TRUE(desktop().requests().empty());
  on_tray_menu_event(*app, "open");
  EXPECT_EQ(desktop().requests(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  on_tray_menu_event(*app, "quit");
  EXPECT_EQ(desktop().exit_code(), 0);
}

TEST_F(TrayTest, ShowingTriesEveryStepAndAMissingWindowIsNothing) {
  // The refused step is still recorded, and the two after it must be tried all the same: one
  // failure does not end the sequence.
  desktop().refuse("show main");
  show_main_window(*app);
  EXPECT_EQ(desktop().requests(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  ASSERT_TRUE(desktop().destroy_window("main"));
  desktop().clear_requests();
  show_main_window(*app);
  on_second_instance(*app, {"murmel", "--hidden"}, "/");
  EXPECT_TRUE(desktop().requests().empty());
}

TEST_F(TrayTest, ClosingTheMainWindowHidesItAndASecondLaunchBringsItBack) {
  desktop().set_second_instance_handler(
      [this](std::vector<std::string> args, std::string cwd) { on_second_instance(*app, args, cwd); });
  auto state = std::thread([&] {
    auto code = desktop().run({}, [&] {
      (void)desktop().on_window_event("main", [this](const WindowEvent& e) { return on_main_window_event(*app, e); });
      (void)desktop().show_window("main");
    });
    // The loop hands back the code given to exit, here 5.
    EXPECT_EQ(code, 5);
  });
  EXPECT_TRUE(desktop().request_close("main"));
  // The window can still be looked up, so the close request was turned into hiding and did not
  // destroy it.
  EXPECT_FALSE(desktop().window("main")->visible);
  // The window comes back even though "--hidden" is among the arguments.
  desktop().second_launch({"murmel", "--hidden"});
  EXPECT_TRUE(desktop().window("main")->visible);
  // Other events change nothing.
  desktop().move_by_user("main", {5, 6});
  EXPECT_TRUE(desktop().window("main")->visible);
  // Has to come before the join, which would otherwise wait for a loop that nobody ends.
  desktop().exit(5);
  state.join();
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

class QuitTest : public testing::ShellFixture {};

TEST_F(QuitTest, QuitHidesReleasesAndExitsWithZero) {
  auto state = set_up();
  ASSERT_TRUE(state);
  // Gives quit a running meeting to finish.
  ASSERT_TRUE(state->engine.start_meeting("Running"));
  on_tray_menu_event(*app, "quit");
  EXPECT_EQ(desktop().exit_code(), 0);
  EXPECT_FALSE(desktop().window("main")->visible);
  EXPECT_FALSE(desktop().window("overlay")->visible);
  EXPECT_TRUE(shortcuts().registered().empty());
  EXPECT_EQ(state->engine.reload_model().error(), mu::core::CoreError::stopped());
  EXPECT_EQ(fakes->hotkey->live(), 0);
  // The state has let go of its store, so the test opens the database file anew to see what was
  // saved.
  EXPECT_EQ(state->store, nullptr);
  // The meeting was ended and stored before the store closed.
  auto store = mu::store::open_store(paths.db_path);
  ASSERT_TRUE(store);
  auto meetings = (*store)->list_meetings();
  ASSERT_TRUE(meetings);
  ASSERT_EQ(meetings->size(), 1u);
  EXPECT_EQ((*meetings)[0].status, mu::store::MeetingStatus::Done);
  // A second quit changes nothing.
  desktop().clear_requests();
  quit(*app, 7);
  EXPECT_TRUE(desktop().requests().empty());
}

TEST_F(QuitTest, WindDownGivesUpAfterItsBound) {
  auto state = set_up();
  ASSERT_TRUE(state);
  std::promise<void> release_hook;
  auto held = release_hook.get_future().share();
  // Blocks the release of the hotkey until the promise is set, so it cannot end within the 100 ms
  // allowed below. The hook holds its own copy of the shared future.
  fakes->hotkey->on_stop = [held] { held.wait(); };
  mu::core::testing::LogCapture logs;
  EXPECT_FALSE(wind_down(*app, std::chrono::milliseconds(100)));
  const auto warned = logs.find("shutdown took too long; leaving without waiting", "murmel_lib");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("waited_ms"), "100");
  // Lets the blocked release continue. wind_down has already returned, so the loop below polls for
  // the end.
  release_hook.set_value();
  // The release goes on and finishes by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fakes->hotkey->live() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fakes->hotkey->live(), 0);
}

}  // namespace
}  // namespace murmel
