// Detection over a scripted desktop: the order of candidates, the tables,
// the title rules and the failure path.

#include "mu/detect/detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "mu/core/unicode.h"

#include "mu/core/testing/log_capture.h"
#include "mu/detect/testing/fake_platform.h"

namespace mu::detect {
namespace {

using testing::FakeFacts;

// Builds a fresh platform for each call, so nothing held in one can reach the next, while the
// counters in f go on adding up. The default own pid is 1, so a scripted recorder must have
// another pid to be noticed.
std::optional<std::string> detect(FakeFacts& f, std::uint32_t own = 1) {
  auto p = f.platform(own);
  return detect_meeting_app(p);
}

TEST(Detect, NobodyRecordingGivesNoneWithoutLookingAtWindows) {
  FakeFacts f;
  // The title alone would pass as a meeting; it must not matter while no process records.
  f.windows = {{7, "Meet - abc"}};
  EXPECT_EQ(detect(f), std::nullopt);
  EXPECT_EQ(f.window_reads, 0);
}

TEST(Detect, ADesktopClientNeedsNoWindow) {
  FakeFacts f;
  f.recording = std::vector<std::uint32_t>{10};
  f.names = {{10, "zoom"}};
  EXPECT_EQ(detect(f), "Zoom");
  EXPECT_EQ(f.window_reads, 0);
}

TEST(Detect, OwnProcessAndUnknownProcessesAreSkipped) {
  FakeFacts f;
  // Pid 3 is what remains: 1 equals the own pid, and 0 and 2 have no entry in names. If the own
  // pid were not skipped, the answer would be Zoom.
  f.recording = std::vector<std::uint32_t>{1, 0, 2, 3};
  f.names = {{1, "zoom"}, {3, "slack"}};  // 1 is the program itself; 2 cannot be read
  EXPECT_EQ(detect(f, 1), "Slack");
}

TEST(Detect, FirstCandidateWinsAndDuplicatesCountOnce) {
  FakeFacts f;
  // Pid 5 comes first here although the names map sorts 4 before it, so the answer shows that the
  // order of the recording list decides.
  f.recording = std::vector<std::uint32_t>{5, 4, 5};
  f.names = {{4, "discord"}, {5, "teams-for-linux"}};
  EXPECT_EQ(detect(f), "Microsoft Teams");
}

TEST(Detect, BrowserNeedsAMeetingTitleOfItsOwnKind) {
  FakeFacts f;
  f.recording = std::vector<std::uint32_t>{20, 30};
  f.names = {{20, "firefox-esr"}, {21, "chromium"}, {22, "firefox-esr"}, {30, "webex"}};
  // A chromium window with a meeting title does not count for firefox.
  f.windows = {{21, "Meet – abc-defg-hij"}, {22, "Inbox"}};
  EXPECT_EQ(detect(f), "Webex");  // the browser without a meeting leads on
  EXPECT_EQ(f.window_reads, 1);

  // Pid 22 is not the recorder, but it shares the executable name firefox-esr with pid 20, and
  // that is what ties a window to a browser. Pid 20 stands before 30 in the list, so its meeting
  // now wins over Webex.
  f.windows.push_back({22, "Weekly | Microsoft Teams"});
  EXPECT_EQ(detect(f), "Microsoft Teams");
}

TEST(Detect, WindowsAndEachProcessNameAreReadOncePerCall) {
  FakeFacts f;
  f.recording = std::vector<std::uint32_t>{20, 21};
  f.names = {{20, "firefox"}, {21, "chrome"}};
  // Two browsers record and pid 20 owns two windows, so a lookup made per browser or per window
  // would push the counts above those expected below.
  f.windows = {{20, "Inbox"}, {21, "News"}, {20, "Calendar"}, {22, "Terminal"}};
  EXPECT_EQ(detect(f), std::nullopt);
  EXPECT_EQ(f.window_reads, 1);
  EXPECT_EQ(f.name_reads, 3);  // 20, 21 and the window's 22
  EXPECT_EQ(detect(f), std::nullopt);  // nothing is kept between calls
  EXPECT_EQ(f.name_reads, 6);
}

TEST(Detect, FailureToListIsLoggedAndGivesNone) {
  // Must exist before detect() runs, or the log line would be missed.
  core::testing::LogCapture logs;
  FakeFacts f;
  f.recording = std::unexpected(std::string("Connection refused"));
  EXPECT_EQ(detect(f), std::nullopt);
  auto found = logs.find("cannot read the audio sessions", kLogTarget);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, core::log::Level::Debug);
  EXPECT_EQ(found[0].field_text("error"), "Connection refused");
}

TEST(Detect, TitleRules) {
  struct Case {
    std::string_view title;
    std::optional<std::string_view> name;
  };
  // The nullopt rows mark the limits of the rules: a bare meet.google.com without a room, a title
  // that merely ends in Google Meet, and a huddle that does not mention Slack.
  const Case cases[] = {
      {"https://meet.google.com/abc-defg-hij", "Google Meet"},
      {"meet.google.com", std::nullopt},
      {"Meet - abc-defg-hij", "Google Meet"},
      {"Meet – abc-defg-hij", "Google Meet"},
      {"Team sync on Google Meet", std::nullopt},
      {"Chat | Microsoft Teams", "Microsoft Teams"},
      {"Zoom Meeting", "Zoom"},
      {"app.zoom.us/wc", "Zoom"},
      {"Cisco Webex", "Webex"},
      {"Whereby room", "Whereby"},
      {"Jitsi Meet", "Jitsi Meet"},
      {"GoToMeeting", "GoTo Meeting"},
      {"Huddle with Ana", std::nullopt},
      {"HUDDLE in SLACK", "Slack"},
      {"Inbox", std::nullopt},
  };
  for (const Case& c : cases) {
    // meeting_for_title is given the title already in lower case, while detect() gets it as
    // written. "HUDDLE in SLACK" therefore passes below only if detection folds the case itself.
    EXPECT_EQ(meeting_for_title(core::to_lower(c.title)), c.name) << c.title;
    FakeFacts f;
    f.recording = std::vector<std::uint32_t>{9};
    // A browser, so that the title and not the executable decides the answer.
    f.names = {{9, "chrome.exe"}};
    f.windows = {{9, std::string(c.title)}};
    EXPECT_EQ(detect(f), c.name ? std::optional<std::string>(std::string(*c.name)) : std::nullopt) << c.title;
  }
}

TEST(Detect, ExecutableNames) {
  struct Case {
    std::string_view exe;
    std::optional<std::string_view> name;
    bool browser;
  };
  // The browser rows have no meeting name, which is why detection has to go on to their windows.
  // "zoomx" shows that beginning with a known name is not enough.
  const Case cases[] = {
      {"zoom", "Zoom", false},           {"zoom.us", "Zoom", false},
      {"zoom.exe", "Zoom", false},       {"teams", "Microsoft Teams", false},
      {"ms-teams.exe", "Microsoft Teams", false}, {"slack", "Slack", false},
      {"discord", "Discord", false},     {"skypeforlinux", "Skype", false},
      {"webex", "Webex", false},         {"atmgr.exe", "Webex", false},
      {"g2mcomm.exe", "GoTo Meeting", false}, {"feishu.exe", "Lark", false},
      {"dingtalk.exe", "DingTalk", false}, {"bluejeans.exe", "BlueJeans", false},
      {"whereby.exe", "Whereby", false}, {"zoomx", std::nullopt, false},
      {"firefox-esr", std::nullopt, true}, {"vivaldi-bin", std::nullopt, true},
      {"chromium", std::nullopt, true},  {"arc.exe", std::nullopt, true},
      {"pacat", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meeting_app_for_exe(c.exe), c.name) << c.exe;
    EXPECT_EQ(is_browser(c.exe), c.browser) << c.exe;
  }
}

TEST(Detect, TitlesAreCutAt511Units) {
  EXPECT_EQ(limit_title(std::string(600, 'a')).size(), 511u);
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "😀";
  // 300 emoji make 600 units. 255 of them fill 510, and the next would need units 511 and 512, so
  // it is dropped whole instead of being split.
  EXPECT_EQ(core::count_scalars(limit_title(emoji)), 255u);  // two units each
  EXPECT_EQ(limit_title("Meet - x"), "Meet - x");
}

TEST(Detect, ProcessExeNameOfThisProcess) {
  // The expected text is the file name of the test binary, so renaming the build target means
  // changing it here.
  EXPECT_EQ(process_exe_name(static_cast<std::uint32_t>(getpid())), "mu_detect_test");
  EXPECT_EQ(process_exe_name(0), std::nullopt);
  // Above 2,147,483,647, the largest value of a signed 32-bit pid_t, so no process can have this
  // id.
  EXPECT_EQ(process_exe_name(4'000'000'000u), std::nullopt);
}

}  // namespace
}  // namespace mu::detect
