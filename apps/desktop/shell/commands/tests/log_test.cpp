#include "command_fixture.h"
#include "mu/core/testing/log_capture.h"

namespace murmel::commands {
namespace {

// No record of any command holds a value of its arguments.
class CommandLogTest : public testing::CommandTest {};

TEST_F(CommandLogTest, NoArgumentValueIsLogged) {
  mu::core::testing::LogCapture logs;
  const std::string marker = "MARKER-7f3a";
  const std::string m = "\"" + marker + "\"";
  // Every command with the marker in each argument, in a wrong type and
  // under an extra key; before and after registration.
  const std::vector<std::string> argument_sets = {
      "{\"settings\":{\"theme\":" + m + ",\"cloud\":{\"base_url\":" + m + "}},\"modelId\":" + m +
          ",\"active\":" + m + ",\"pane\":" + m + ",\"page\":" + m + ",\"expanded\":" + m + ",\"app\":" + m +
          ",\"extra\":" + m + "}",
      "{\"settings\":{\"hotkey\":" + m + "},\"modelId\":" + m + ",\"app\":" + m + "}",
      "{\"settings\":{\"cloud\":{\"base_url\":" + m + ",\"llm_model\":" + m + "}}}",
      "{\"" + marker + "\":1,\"" + marker + "\":2}",
      "{\"page\":" + m,
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) manage();
    for (const Command& c : command_table()) {
      for (const auto& args : argument_sets) {
        for (std::string window : {"main", "recorder", "prompt"}) (void)call(std::string(c.name), args, window);
      }
    }
  }
  for (const auto& record : logs.sink().records()) {
    EXPECT_EQ(record.message.find(marker), std::string::npos) << record.message;
    for (const auto& [name, value] : record.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find(marker), std::string::npos) << record.target << " " << record.message << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace murmel::commands
