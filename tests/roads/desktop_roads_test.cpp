// The program as a user meets it on a desktop: what the X server, the page
// (through the accessibility bus), the database and the exit status show.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "murmel/testing/web_processes.h"
#include "road_harness.h"
#include "road_model.h"
#include "road_screen.h"

namespace murmel::roads {
namespace {

// The settings document as the program stored it.
std::expected<nlohmann::json, std::string> stored_settings(const RoadDesktop& desktop) {
  // The settings live in one row, keyed 'settings', whose value column holds the whole document as
  // JSON text.
  auto rows = query_db(desktop.db_path(), "SELECT value FROM settings WHERE key = 'settings'");
  if (!rows) return std::unexpected(rows.error());
  // A missing row is an error rather than an empty document, so a caller that polls simply tries
  // again.
  if (rows->size() != 1) return std::unexpected("no settings row");
  // The third argument turns exceptions off: broken text gives a discarded value, which the next
  // line turns into an error, instead of a throw out of the test.
  auto doc = nlohmann::json::parse((*rows)[0][0], nullptr, false);
  if (doc.is_discarded()) return std::unexpected("the settings row is no JSON: " + (*rows)[0][0]);
  return doc;
}

// The permission bits with setuid, setgid and sticky, but without the file type. A path that
// cannot be read gives 0, which equals none of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The share of the window's pixels in its commonest colour: near 1 for the
// page's first frame, a line of text on an empty window.
double commonest_colour_share(const WindowImage& image) {
  // One pass is enough because ++counts[p] yields the new count: for the pixels A, A, B it yields
  // 1, 2, 1, so `most` ends at 2 and the share is 2/3.
  std::unordered_map<std::uint32_t, std::size_t> counts;
  std::size_t most = 0;
  for (std::uint32_t p : image.pixels) most = std::max(most, ++counts[p]);
  // An image without pixels counts as one single colour, which avoids dividing by zero and makes a
  // waiting caller go on waiting.
  return image.pixels.empty() ? 1.0 : static_cast<double>(most) / static_cast<double>(image.pixels.size());
}

class Road : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns only from that function, so it has
    // to be checked here before anything is installed.
    if (IsSkipped() || HasFatalFailure()) return;
    install_model_and_settings();
  }

  // The page's element, failing with the page's tree when it does not show.
  std::optional<PageElement> element(pid_t pid, const std::string& name, const std::string& role) {
    // Waits up to a minute. The failure recorded here does not end the test, so callers must check
    // the result before they use it.
    auto found = desktop->find_element(pid, name, role, 60s);
    if (!found) ADD_FAILURE() << "no " << role << " \"" << name << "\" on the page:\n" << desktop->page_dump(pid);
    return found;
  }

  // Clicks the page's push button named `name`, failing as element() does.
  bool click_button(pid_t pid, const std::string& name) {
    // An element that was not found is never dereferenced. A click that returns false records no
    // failure of its own, so callers assert on the result.
    auto button = element(pid, name, "push button");
    return button && desktop->click_element(*button);
  }
};

TEST_F(Road, SettingsChangedOnThePageAreStoredAndReadBack) {
  step("start the program");
  auto program = launch_shown();
  // A failure recorded during the launch ends the test too, even when a program was returned.
  ASSERT_TRUE(program && !HasFailure());

  step("the status pill switch shows on");
  auto pill = element(program->pid(), "Show status pill", "toggle button");
  ASSERT_TRUE(pill);
  // The rest depends on this starting state: a single click has to take the switch from on to off.
  ASSERT_TRUE(pill->checked);

  step("the window shows the page, not its first frame");
  auto window = desktop->wait_window(kMainTitle, 10s, program->pid());
  ASSERT_TRUE(window);
  // Declared outside the lambda so that the failure message can show the last share measured. A
  // window that gives no image counts as 1.0 and is tried again.
  double share = 1.0;
  EXPECT_TRUE(wait_until(10s, [&] {
    auto image = window_image(*window);
    share = image ? commonest_colour_share(*image) : 1.0;
    return share < 0.9;
  })) << "one colour covers " << share * 100 << " % of the window";

  step("click the switch");
  ASSERT_TRUE(desktop->click_element(*pill));
  // The click returns before the row is sure to be written, hence the poll. A document without the
  // key yields null, which is not equal to false, so it does not pass by accident.
  ASSERT_TRUE(wait_until(20s, [&] {
    auto doc = stored_settings(*desktop);
    return doc && (*doc)["show_overlay"] == false;
  })) << "the settings row still has show_overlay on: " << stored_settings(*desktop).value_or("?").dump();
  // Looks the switch up anew on each try, because `pill` still holds the state found before the
  // click.
  ASSERT_TRUE(wait_until(10s, [&] {
    auto now = desktop->find_element(program->pid(), "Show status pill", "toggle button", 1s);
    return now && !now->checked;
  })) << "the switch still shows on";

  step("quit and start again");
  // The first program must be gone before the next launch. Otherwise that launch would only bring
  // the running one forward, and the check below would not show that the setting was read back
  // from the database.
  ASSERT_EQ(program->stop(), 0);
  program = launch_shown();
  ASSERT_TRUE(program && !HasFailure());

  step("the page shows the stored setting");
  pill = element(program->pid(), "Show status pill", "toggle button");
  ASSERT_TRUE(pill);
  EXPECT_FALSE(pill->checked);
  auto doc = stored_settings(*desktop);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["show_overlay"], false);
  // Storing one switch must leave the other settings in the document as they were.
  EXPECT_EQ((*doc)["model_id"], kRoadModelId);
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(Road, ASecondLaunchShowsTheFirstAndSigtermEndsAMeeting) {
  step("start the program");
  auto first = launch_shown();
  ASSERT_TRUE(first && !HasFailure());

  step("close the main window to the tray");
  auto close = element(first->pid(), "Close to tray", "push button");
  ASSERT_TRUE(close);
  ASSERT_TRUE(desktop->click_element(*close));
  // Without this wait, the later search for the main window could find the one that had not closed
  // yet and pass without the second launch doing anything.
  ASSERT_TRUE(desktop->wait_window_gone(kMainTitle, 20s)) << "the main window is still shown";

  step("a second launch");
  auto second = launch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->wait_exit(60s), 0) << (*second)->err();
  // The window is looked for under the first program's pid: the second process has already exited
  // with 0 and owns none.
  EXPECT_TRUE(desktop->wait_window(kMainTitle, 20s, first->pid())) << "the first's main window did not show";
  EXPECT_TRUE(first->running());

  step("start a meeting on the page");
  ASSERT_TRUE(click_button(first->pid(), "Meetings"));
  ASSERT_TRUE(click_button(first->pid(), "Start meeting"));
  ASSERT_TRUE(element(first->pid(), "Stop and save", "push button"));
  ASSERT_TRUE(wait_until(20s, [&] {
    auto rows = query_db(desktop->db_path(), "SELECT status FROM meetings");
    return rows && rows->size() == 1 && (*rows)[0][0] == "recording";
  })) << "no meeting is recording in the database";
  // Lets the meeting run past the 2000 ms that its stored duration must reach below.
  std::this_thread::sleep_for(2500ms);

  step("SIGTERM during the meeting");
  EXPECT_EQ(first->stop(60s), 0);
  auto rows = query_db(desktop->db_path(), "SELECT status, duration_ms FROM meetings");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // A program that ended without closing its meeting would leave the row at "recording".
  EXPECT_NE((*rows)[0][0], "recording");
  EXPECT_GE(std::stoll((*rows)[0][1]), 2000) << "duration_ms " << (*rows)[0][1];

  step("the data stays private");
  EXPECT_EQ(mode_of(desktop->data_dir()), 0700u);
  EXPECT_EQ(mode_of(desktop->db_path()), 0600u);
}

// The out-of-memory killer ends the web process in a meeting: the badge comes
// back, and a second launch brings forward a main page that knows the meeting
// and stops it.
TEST_F(Road, AfterTheWebProcessIsKilledTheWindowsWorkAgain) {
  step("start the program and a meeting on the page");
  auto program = launch_shown();
  ASSERT_TRUE(program && !HasFailure());
  ASSERT_TRUE(click_button(program->pid(), "Meetings"));
  ASSERT_TRUE(click_button(program->pid(), "Start meeting"));
  ASSERT_TRUE(element(program->pid(), "Stop and save", "push button"));
  ASSERT_TRUE(desktop->wait_window(kBadgeTitle, 20s, program->pid()));

  step("kill the web process");
  // An empty list means that no web process was killed, and the steps below would then prove
  // nothing about recovery.
  ASSERT_FALSE(murmel::testing::kill_web_processes(program->pid()).empty());

  step("the badge's page comes back");
  EXPECT_TRUE(element(program->pid(), "Stop", "push button"));
  EXPECT_TRUE(desktop->wait_window(kBadgeTitle, 20s, program->pid()));

  step("close the main window to the tray and launch again");
  ASSERT_TRUE(click_button(program->pid(), "Close to tray"));
  ASSERT_TRUE(desktop->wait_window_gone(kMainTitle, 20s)) << "the main window is still shown";
  auto second = launch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->wait_exit(60s), 0) << (*second)->err();
  EXPECT_TRUE(desktop->wait_window(kMainTitle, 20s, program->pid())) << "the main window did not show";

  step("the main page knows the meeting and stops it");
  ASSERT_TRUE(click_button(program->pid(), "Meetings"));
  ASSERT_TRUE(click_button(program->pid(), "Stop and save"));
  EXPECT_TRUE(wait_until(20s, [&] {
    auto rows = query_db(desktop->db_path(), "SELECT status FROM meetings");
    return rows && rows->size() == 1 && (*rows)[0][0] != "recording";
  })) << "the meeting is still recording";
  EXPECT_TRUE(desktop->wait_window_gone(kBadgeTitle, 20s)) << "the badge is still shown";
  // The windows alone do not tell how they recovered; the log record shows that the program
  // noticed the end of the process and reloaded.
  EXPECT_NE(desktop->log_tail().find("web process ended; reloading the pages"), std::string::npos);
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(Road, WithoutADisplayTheProgramSaysSoAndExits1) {
  step("start without DISPLAY");
  // Wayland is taken away along with X, so that no other display is left to start on. Plain
  // launch() is used because no window is expected.
  auto program = launch({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->wait_exit(60s), 1);
  const std::string err = (*program)->err();
  EXPECT_NE(err.find("Murmel cannot start: cannot build the application: cannot open the display"), std::string::npos) << "standard error: " << err;
  EXPECT_FALSE(desktop->wait_window(kMainTitle, 1s));
}

TEST_F(Road, AFileThatIsNoDatabaseEndsTheStartWith101AndAPanicRecord) {
  step("replace the database with text");
  fs::remove(desktop->db_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program starts. It begins with 4096 x and therefore with no database header.
  std::ofstream(desktop->db_path()) << std::string(4096, 'x') << "\nthis is not a database\n";
  step("start the program");
  auto program = launch();
  ASSERT_TRUE(program) << program.error();
  // The status 101 tells this end apart from the 1 of a start without a display.
  EXPECT_EQ((*program)->wait_exit(90s), 101);
  EXPECT_NE((*program)->err().find("panicked"), std::string::npos) << "standard error: " << (*program)->err();
  const std::string log = desktop->log_tail(200);
  EXPECT_NE(log.find("panic"), std::string::npos) << "no panic record in " << desktop->log_path();
  // The program must not overwrite a file it cannot read as its database. The first line is
  // exactly the 4096 x, since the text written has its first newline after them.
  std::ifstream kept(desktop->db_path());
  std::string first_line;
  std::getline(kept, first_line);
  EXPECT_EQ(first_line, std::string(4096, 'x')) << "the file was changed";
}

// The main window in light and in dark, written as PNG files into
// $MU_SCREENSHOT_DIR; run by scripts/screenshots.sh.
TEST_F(Road, DISABLED_MainWindowScreenshots) {
  // The DISABLED_ prefix keeps googletest from running this unless disabled tests are asked for,
  // so the variable is needed only then.
  const char* out = std::getenv("MU_SCREENSHOT_DIR");
  ASSERT_TRUE(out) << "set MU_SCREENSHOT_DIR";
  for (auto [theme, name] : {std::pair{mu::core::Theme::Light, "light"}, std::pair{mu::core::Theme::Dark, "dark"}}) {
    step(std::string("the main window in ") + name);
    auto settings = RoadDesktop::road_settings();
    settings.theme = theme;
    // Written before the launch, so that the program comes up in the theme; the two rounds differ
    // in nothing else.
    ASSERT_TRUE(desktop->write_settings(settings));
    auto program = launch_shown();
    ASSERT_TRUE(program && !HasFailure());
    ASSERT_TRUE(element(program->pid(), "General", "heading"));
    auto window = desktop->wait_window(kMainTitle, 10s, program->pid());
    ASSERT_TRUE(window);
    std::this_thread::sleep_for(1500ms);  // fonts and the last paint
    const fs::path png = fs::path(out) / ("main-window-" + std::string(name) + ".png");
    auto shot = desktop->screenshot(window->id, png);
    ASSERT_TRUE(shot) << shot.error();
    // Each round needs a fresh start, as a launch beside a running program would show the window
    // in the previous theme.
    EXPECT_EQ(program->stop(), 0);
  }
}

}  // namespace
}  // namespace murmel::roads
