/*
 * Feeds raw message texts to read_command_message and checks that it either yields window, command
 * and arguments or refuses with one fixed error.
 */
#include "murmel/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmel {
namespace {

TEST(PageMessage, ReadsCommandAndArgumentsAndRefusesAnythingElse) {
  struct Case {
    std::string message;
    bool accepted;
    std::string command;
    std::string args;  // as JSON, compared as a value
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"get_history","args":{"query":"hi","limit":5}})", true, "get_history", R"({"query":"hi","limit":5})"},
      {R"({"args":{},"cmd":"get_settings","extra":[1]})", true, "get_settings", "{}"},
      {R"({"cmd":"","args":{}})", true, "", "{}"},
      {R"({"cmd":"echo","args":{"s":"x\"y \u2028","n":null}})", true, "echo", R"({"s":"x\"y \u2028","n":null})"},
      {"5", false, "", ""},
      {"null", false, "", ""},
      {R"("get_settings")", false, "", ""},
      {R"(["get_settings",{}])", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"({"cmd":1,"args":{}})", false, "", ""},
      {R"({"cmd":"echo"})", false, "", ""},
      {R"({"cmd":"echo","args":[]})", false, "", ""},
      {R"({"cmd":"echo","args":null})", false, "", ""},
      {R"({"cmd":"echo","args":"{}"})", false, "", ""},
      {R"({"cmd":"echo","args":{})", false, "", ""},
      {"", false, "", ""},
      {"{\"cmd\":\"\xff\",\"args\":{}}", false, "", ""},
      {R"({"cmd":"x","args":{"s":"\ud800"}})", false, "", ""},
      // Deeper than any arguments: refused before it is written back out.
      {R"({"cmd":"x","args":{"a":)" + std::string(250, '[') + std::string(250, ']') + "}}", true, "x",
       R"({"a":)" + std::string(250, '[') + std::string(250, ']') + "}"},
      {R"({"cmd":"x","args":{"a":)" + std::string(300, '[') + std::string(300, ']') + "}}", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto read = read_command_message("recorder", c.message);
    if (!c.accepted) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), kInvalidCommandMessage);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // The window name is the caller's argument, not something the message says about itself.
    EXPECT_EQ(read->window, "recorder");
    EXPECT_EQ(read->command, c.command);
    // Parsing both sides makes spacing, key order and the way characters are escaped irrelevant.
    EXPECT_EQ(nlohmann::json::parse(read->args), nlohmann::json::parse(c.args));
  }
}

}  // namespace
}  // namespace murmel
