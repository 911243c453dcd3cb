/*
 * Calls the recorder and meeting prompt commands under the window labels "recorder" and "prompt",
 * then checks the reply and the effect. Resizing is observed through the fake desktop's windows
 * and request log, while the prompt commands are observed through callbacks placed in the context.
 * Those callbacks are set after manage().
 */
#include "command_fixture.h"

namespace murmel::commands {
namespace {

using testing::error;
using testing::ok;

class WindowCommandsTest : public testing::CommandTest {};

TEST_F(WindowCommandsTest, RecorderResizeSwitchesBetweenTheTwoSizes) {
  EXPECT_EQ(call("recorder_resize", "{\"expanded\":false}", "recorder"), ok("null"));
  // With no recorder window built yet, the command still replies null and sends no resize request.
  EXPECT_TRUE(desktop().requests("resize").empty());
  WindowSpec badge;
  badge.label = "recorder";
  // Starts at the expanded size, so the first collapse to 56 by 56 is a visible change.
  badge.size = {250, 56};
  ASSERT_TRUE(desktop().build_window(badge));
  EXPECT_EQ(call("recorder_resize", "{\"expanded\":false}", "recorder"), ok("null"));
  EXPECT_EQ(desktop().window("recorder")->inner, (LogicalSize{56, 56}));
  EXPECT_EQ(call("recorder_resize", "{\"expanded\":true}", "recorder"), ok("null"));
  EXPECT_EQ(desktop().window("recorder")->inner, (LogicalSize{250, 56}));
  EXPECT_EQ(call("recorder_resize", "{\"expanded\":\"true\"}", "recorder"),
            error("invalid args `expanded` for command `recorder_resize`: invalid type: a string, expected a boolean"));
  EXPECT_EQ(call("recorder_resize", "{}", "recorder"),
            error("invalid args `expanded` for command `recorder_resize`: command recorder_resize missing required key "
                  "expanded"));
  // Only the two valid calls made while the window existed count; the early call and the two
  // refused ones add nothing.
  EXPECT_EQ(desktop().requests("resize").size(), 2u);
}

TEST_F(WindowCommandsTest, PromptStartRepliesTheStartsOutcome) {
  manage();
  std::vector<std::string> started;
  int dismissed = 0;
  std::optional<std::string> refuse;
  // The callback holds refuse by reference, so filling it later makes the next start fail. The
  // name is recorded before that check.
  context->windows.meeting_prompt_start = [&](App&, const std::string& name) -> std::expected<void, std::string> {
    started.push_back(name);
    if (refuse) return std::unexpected(*refuse);
    return {};
  };
  context->windows.meeting_prompt_dismiss = [&](App&) { ++dismissed; };

  EXPECT_EQ(call("meeting_prompt_start", "{\"app\":\"Zoom\"}", "prompt"), ok("null"));
  refuse = "a meeting is already running";
  EXPECT_EQ(call("meeting_prompt_start", "{\"app\":\"Teams\"}", "prompt"), error("a meeting is already running"));
  EXPECT_EQ(call("meeting_prompt_start", "{\"app\":7}", "prompt"),
            error("invalid args `app` for command `meeting_prompt_start`: invalid type: an integer, expected a string"));
  // "Teams" is listed because its refusal came from the callback, while the number 7 was turned
  // down before reaching it.
  EXPECT_EQ(started, (std::vector<std::string>{"Zoom", "Teams"}));
  EXPECT_EQ(call("meeting_prompt_dismiss", "{}", "prompt"), ok("null"));
  EXPECT_EQ(dismissed, 1);
}

TEST_F(WindowCommandsTest, UnfilledPromptStartFailsClearly) {
  manage();
  // With the callbacks emptied, a start must report an error with some text, whereas a dismiss
  // still succeeds.
  context->windows = {};
  const auto a = call("meeting_prompt_start", "{\"app\":\"Zoom\"}", "prompt");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.payload.empty());
  EXPECT_EQ(call("meeting_prompt_dismiss", "{}", "prompt"), ok("null"));
}

}  // namespace
}  // namespace murmel::commands
