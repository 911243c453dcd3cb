// A meeting as a user meets it: a call program takes the microphone, the
// prompt offers to record it, two voices are heard (the user's and the
// call's), the badge stops it, and the transcript is saved as a file.

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "road_harness.h"
#include "road_speech.h"

namespace murmel::roads {
namespace {

constexpr const char* kPromptTitle = "Murmel meeting";

// Keeps the program in a member, so that TearDown can stop it even when a failed assertion leaves
// the test early.
class MeetingRoad : public RoadTest {
 protected:
  void TearDown() override {
    // Stops the program before the base class takes down the desktop it runs on.
    if (program) program->stop();
    RoadTest::TearDown();
  }
  std::unique_ptr<RoadProcess> program;
};

TEST_F(MeetingRoad, ACallIsRecordedFromThePromptAndSavedAsAFile) {
  install_model_and_settings();
  ASSERT_FALSE(HasFatalFailure());
  step("speak the two voices into files");
  // The durations given for the two phrases, 4 s and 5 s, add up to the 9000 ms that the stored
  // meeting must last at least.
  auto mine = make_phrase(desktop->root(), "mine", "Good morning everyone, can you hear me?", 4s);
  ASSERT_TRUE(mine) << mine.error();
  auto theirs = make_phrase(desktop->root(), "theirs", "Yes, we can hear you well. Let us begin with the budget.", 5s);
  ASSERT_TRUE(theirs) << theirs.error();
  step("start the program");
  program = launch_shown();
  ASSERT_TRUE(program);

  step("a call program takes the microphone and the prompt appears");
  // The recorder's name matters: the meeting is later looked up on the page as "Zoom call".
  auto call = NamedRecorder::start(desktop->root(), "zoom", "test_mic");
  ASSERT_TRUE(call) << call.error();
  ASSERT_TRUE(desktop->wait_window(kPromptTitle, 60s, program->pid())) << desktop->log_tail();
  auto record = desktop->find_element(program->pid(), "Record meeting", "push button", 30s);
  ASSERT_TRUE(record) << desktop->page_dump(program->pid());

  step("\"Record meeting\" starts the meeting and the badge shows");
  ASSERT_TRUE(desktop->click_element(*record));
  ASSERT_TRUE(desktop->wait_window(kBadgeTitle, 30s, program->pid())) << desktop->log_tail();
  EXPECT_TRUE(desktop->wait_window_gone(kPromptTitle, 30s));

  step("the user speaks, then the call answers");
  // The voices take different ways in: this one is fed to the microphone, the other is played to
  // the computer's output. Each is waited for, so they do not overlap.
  auto spoke = play_into("mic_feed", *mine);
  ASSERT_TRUE(spoke) << spoke.error();
  ASSERT_TRUE(wait_player(*spoke, 30s));
  auto answered = play_into("test_out", *theirs);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(wait_player(*answered, 30s));

  step("the badge, folded by now, opens under the pointer and its Stop ends the meeting");
  std::optional<XWindow> badge;
  // Each poll refreshes `badge`, so after a success it holds the geometry that passed. A width
  // above 100 counts as open: 60 satisfies badge_is(false), 240 satisfies badge_is(true).
  const auto badge_is = [&](bool open) {
    return wait_until(20s, [&] {
      badge = desktop->wait_window(kBadgeTitle, 1s, program->pid());
      return badge && (badge->width > 100) == open;
    });
  };
  // Waiting for the fold first matters: a badge still open from the start would pass the next
  // check without the pointer's help.
  ASSERT_TRUE(badge_is(false)) << "the badge did not fold";
  // Aims at the middle of the folded badge: with x 1000 and width 60, the pointer goes to 1030.
  ASSERT_TRUE(desktop->point_at(badge->x + badge->width / 2, badge->y + badge->height / 2));
  ASSERT_TRUE(badge_is(true)) << "the badge did not open under the pointer";
  auto stop = desktop->find_element(program->pid(), "Stop", "push button", 30s);
  ASSERT_TRUE(stop) << desktop->page_dump(program->pid());
  ASSERT_TRUE(desktop->click_element(*stop));
  EXPECT_TRUE(desktop->wait_window_gone(kBadgeTitle, 60s));

  step("the meeting is stored with phrases of both voices");
  std::vector<std::vector<std::string>> rows;
  // On a timeout `rows` stays empty, and the size check after the loop reports it with the log.
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto r = query_db(desktop->db_path(), "SELECT id, status, duration_ms FROM meetings");
    if (r && r->size() == 1 && r->front()[1] != "recording") {
      rows = *r;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(rows.size(), 1u) << desktop->log_tail();
  const std::string id = rows.front()[0];
  EXPECT_GE(std::stoll(rows.front()[2]), 9000) << "duration_ms";
  // Groups by whether the speaker is 'You', so two result rows mean that both sides were heard.
  // Three phrases of the user and two of the call give (0, 2) and (1, 3); one voice alone gives a
  // single row. Phrases without text do not count.
  auto speakers = query_db(desktop->db_path(),
                           "SELECT speaker = 'You', count(*) FROM meeting_segments WHERE meeting_id = " + id +
                               " AND text <> '' GROUP BY speaker = 'You' ORDER BY 1");
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_EQ(speakers->size(), 2u) << "phrases of the microphone and of the computer's audio expected";

  step("the meeting is saved as a file from its page");
  auto meetings = desktop->find_element(program->pid(), "Meetings", "push button", 30s);
  ASSERT_TRUE(meetings) << desktop->page_dump(program->pid());
  ASSERT_TRUE(desktop->click_element(*meetings));
  auto opened = desktop->find_text(program->pid(), "Zoom call", 30s);
  ASSERT_TRUE(opened) << desktop->page_dump(program->pid());
  ASSERT_TRUE(desktop->click_element(*opened));
  auto save = desktop->find_element(program->pid(), "Save as file", "push button", 30s);
  ASSERT_TRUE(save) << desktop->page_dump(program->pid());
  ASSERT_TRUE(desktop->click_element(*save));
  auto saved = desktop->find_text(program->pid(), "Saved to ", 30s);
  ASSERT_TRUE(saved) << desktop->page_dump(program->pid());
  // The accessibility bus may carry the words as the element's text or as its name.
  const std::string said = saved->text.empty() ? saved->name : saved->text;
  // "Saved to " is 9 characters long, so "Saved to /d/a.md" leaves "/d/a.md".
  const fs::path file = said.substr(said.find("Saved to ") + 9);
  EXPECT_EQ(file.extension(), ".md") << said;
  // The added slash keeps a sibling folder whose name merely begins the same from passing.
  EXPECT_TRUE(file.string().starts_with(desktop->documents_dir().string() + "/"))
      << file << " lies outside " << desktop->documents_dir();
  std::vector<fs::path> files{file};
  struct stat st {};
  ASSERT_EQ(stat(files.front().c_str(), &st), 0);
  // Only the owner may read or write the transcript.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
}  // namespace murmel::roads
