// One dictation as a user makes it: the shortcut held on the keyboard, a
// phrase spoken into the microphone, the text in the focused application.

#include <chrono>
#include <limits>
#include <string>

#include "road_harness.h"
#include "road_screen.h"
#include "road_speech.h"

namespace murmel::roads {
namespace {

using mu::hotkey::testing::UserKeyboard;

class DictationRoad : public RoadTest {
 protected:
  // The program with the road model, its main page on "History", and the
  // GTK window focused on `entry`, ready for the shortcut.
  void start(const std::string& entry) {
    install_model_and_settings();
    if (HasFatalFailure()) return;
    step("speak the phrase into a file");
    auto spoken = make_phrase(desktop->root(), "phrase", "Please write a short note to the team.", 3s);
    ASSERT_TRUE(spoken) << spoken.error();
    phrase = *spoken;
    step("start the program");
    // The focus probe's debug records land in the log tail of a failure report.
    program = launch_shown({}, {{"MURMEL_LOG", "info,mu_insert=debug"}});
    ASSERT_TRUE(program);
    step("open the history page");
    auto history = desktop->find_element(program->pid(), "History", "push button", 60s);
    ASSERT_TRUE(history) << desktop->page_dump(program->pid());
    ASSERT_TRUE(desktop->click_element(*history));
    ASSERT_TRUE(desktop->find_element(program->pid(), "History", "heading", 20s)) << desktop->page_dump(program->pid());
    step("open the focused application");
    auto w = desktop->start_test_window();
    ASSERT_TRUE(w) << w.error();
    window = std::move(*w);
    ASSERT_TRUE(window->focus(entry));
    // As a screen reader would see it, which is where the program looks.
    auto focused = desktop->focused_element(window->pid(), 20s);
    ASSERT_TRUE(focused) << "the accessibility bus never showed a focused element of the window";
    EXPECT_EQ(focused->role, entry == "password" ? "password text" : "text");
    auto kb = UserKeyboard::open();
    ASSERT_TRUE(kb) << kb.error();
    keyboard = std::move(*kb);
  }

  // Everything that talks to the X server goes before the server does.
  void TearDown() override {
    keyboard.reset();
    window.reset();
    if (program) program->stop();
    RoadTest::TearDown();
  }

  // The number of history rows; a database that cannot be read fails the
  // test and counts as none of the numbers a test expects.
  std::size_t history_rows() {
    auto rows = query_db(desktop->db_path(), "SELECT count(*) FROM history");
    if (!rows || rows->size() != 1 || rows->front().size() != 1) {
      ADD_FAILURE() << "cannot count the history rows: " << (rows ? "no single count" : rows.error());
      return std::numeric_limits<std::size_t>::max();
    }
    return std::stoul(rows->front().front());
  }

  Phrase phrase;
  std::unique_ptr<RoadProcess> program;
  std::unique_ptr<mu::insert::testing::TestWindow> window;
  std::unique_ptr<UserKeyboard> keyboard;
};

TEST_F(DictationRoad, TheSpokenTextLandsInTheFieldAndTheHistory) {
  start("plain");
  ASSERT_FALSE(HasFailure());
  MapWatch overlay(*desktop, kOverlayTitle);

  step("hold the shortcut and speak");
  auto held = hold_and_speak(*keyboard, "mic_feed", phrase);
  ASSERT_TRUE(held) << held.error();

  step("a history row holds the text");
  std::string written;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (written.empty() && std::chrono::steady_clock::now() < until) {
    auto rows = query_db(desktop->db_path(), "SELECT text FROM history ORDER BY id");
    if (rows && !rows->empty()) written = rows->front().front();
    if (written.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(written.empty()) << "no history row";
  EXPECT_EQ(history_rows(), 1u);

  step("the same text is in the field");
  EXPECT_EQ(window->wait_text("plain", written, 20s), written);
  const auto landed_at = std::chrono::steady_clock::now();

  step("the overlay showed while recording and hid after the result");
  const auto shown = overlay.first_change(true, held->pressed);
  ASSERT_TRUE(shown) << overlay.describe(held->pressed);
  EXPECT_LT(*shown, held->released) << overlay.describe(held->pressed);
  std::optional<SteadyTime> hidden;
  const auto wait_hidden = std::chrono::steady_clock::now() + 15s;
  while (!(hidden = overlay.first_change(false, held->released)) && std::chrono::steady_clock::now() < wait_hidden) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(hidden) << overlay.describe(held->pressed);
  // Hidden 900 ms after the dictation ended, which was after the release; the
  // upper bound allows for the polls and a loaded machine.
  EXPECT_GE(*hidden - held->released, 900ms) << overlay.describe(held->pressed);
  EXPECT_LE(*hidden - landed_at, 6s) << overlay.describe(held->pressed);

  step("the main page reports the dictation");
  auto latest = desktop->find_text(program->pid(), "Latest: Wrote ", 20s);
  ASSERT_TRUE(latest) << desktop->page_dump(program->pid());
  EXPECT_NE(latest->text.find(" characters in "), std::string::npos) << latest->text;
  EXPECT_TRUE(desktop->find_text(program->pid(), written, 20s)) << desktop->page_dump(program->pid());
}

TEST_F(DictationRoad, APasswordFieldRefusesTheText) {
  start("password");
  ASSERT_FALSE(HasFailure());

  step("hold the shortcut and speak");
  auto held = hold_and_speak(*keyboard, "mic_feed", phrase);
  ASSERT_TRUE(held) << held.error();

  step("the page says the field refused the text");
  auto refused = desktop->find_text(program->pid(), "Latest: ", 60s);
  ASSERT_TRUE(refused) << desktop->page_dump(program->pid());
  EXPECT_EQ(refused->text, "Latest: password fields are never filled");

  step("nothing reached the field and no history row was written");
  // A paste would have landed before the page heard of the dictation; this
  // reads what the window reported meanwhile.
  window->wait_text("password", "never typed", 1s);
  EXPECT_EQ(window->text("password"), "");
  EXPECT_EQ(window->text("plain"), "");
  EXPECT_EQ(history_rows(), 0u);
}

}  // namespace
}  // namespace murmel::roads
