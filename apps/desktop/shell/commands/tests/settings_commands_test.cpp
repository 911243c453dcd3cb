/*
 * Sends settings documents through the save_settings command and compares the reply with what
 * get_settings and the state then hold. A save builds on the defaults, adjusts values where needed
 * and replies with the settings as applied; a refused document must leave both the settings and
 * the event count as they were.
 */
#include "command_fixture.h"
#include "mu/core/settings.h"

namespace murmel::commands {
namespace {

using mu::core::Settings;
using testing::Answer;
using testing::error;
using testing::ok;

class SettingsCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override { manage(); }
  // The document is pasted in as raw text, so the command itself has to parse it.
  Answer save(const std::string& document) { return call("save_settings", "{\"settings\":" + document + "}"); }
  static std::string json_of(const Settings& s) { return mu::core::serialize_settings(s); }
};

TEST_F(SettingsCommandsTest, SaveStartsFromTheDefaults) {
  const Answer empty = save("{}");
  EXPECT_EQ(empty, ok(json_of(Settings::defaults())));

  Settings dark = Settings::defaults();
  dark.theme = mu::core::Theme::Dark;
  // The next save leaves out history_enabled and must still equal the defaults plus the dark
  // theme, so a missing key returns to its default instead of keeping the last saved value. The
  // unknown key "volume" is ignored.
  ASSERT_TRUE(save("{\"history_enabled\":false}").ok);
  EXPECT_EQ(save("{\"theme\":\"dark\",\"volume\":3}"), ok(json_of(dark)));
  EXPECT_EQ(call("get_settings"), ok(json_of(dark)));
  EXPECT_EQ(state->settings.get(), dark);
  // Three saves succeed in this test; asking for at least two events leaves open whether each one
  // emits.
  EXPECT_GE(emitted("settings-changed"), 2u);
}

TEST_F(SettingsCommandsTest, AppliedValuesAreTheReply) {
  const Answer a = save("{\"min_recording_ms\":50,\"language\":\"\",\"input_device\":null,"
                        "\"cloud\":{\"base_url\":\"https://example.org\"}}");
  ASSERT_TRUE(a.ok) << a.payload;
  const auto reply = nlohmann::json::parse(a.payload);
  // The requested 50 is raised to 100, and the reply shows the raised value.
  EXPECT_EQ(reply["min_recording_ms"], 100);
  EXPECT_TRUE(reply["language"].is_null());
  EXPECT_TRUE(reply["input_device"].is_null());
  // A nested object may be partial too: only base_url was sent, so the model name comes from the
  // defaults.
  EXPECT_EQ(reply["cloud"]["asr_model"], nlohmann::json(Settings::defaults().cloud.asr_model));
  EXPECT_EQ(call("get_settings"), a);
}

TEST_F(SettingsCommandsTest, RefusedDocumentsChangeNothing) {
  const std::string p = "invalid args `settings` for command `save_settings`: ";
  const Answer before = call("get_settings");
  struct Case {
    std::string args;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // Entries equal to the bare prefix leave the parser's wording open. The last entry has no
  // prefix, because the unknown model is refused with a text of its own.
  const std::vector<Case> cases = {
      {"{}", p + "command save_settings missing required key settings"},
      {"{\"settings\":null}", p},
      {"{\"settings\":{\"theme\":\"Dark\"}}", p + "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {"{\"settings\":{\"theme\":\"dark\",\"theme\":\"light\"}}", p + "duplicate field `theme`"},
      {"{\"settings\":{\"hotkey\":\"\"}}", p + "invalid setting: unknown key ''"},
      {"{\"settings\":{\"min_recording_ms\":-1}}", p},
      {"{\"settings\":{\"min_recording_ms\":300.5}}", p},
      {"{\"settings\":7}", p},
      {"{\"settings\":{\"model_id\":\"no-such-model\"}}", "'no-such-model' is not a speech model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Answer a = call("save_settings", c.args);
    EXPECT_FALSE(a.ok);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(a.payload.starts_with(c.error)) << a.payload;
      // The payload must be longer than the prefix, so a refusal without a reason fails.
      EXPECT_GT(a.payload.size(), c.error.size());
    } else {
      EXPECT_EQ(a.payload, c.error);
    }
  }
  // All cases ran against the same state, so a change made by any of them would still show here
  // unless a later one undid it.
  EXPECT_EQ(call("get_settings"), before);
  EXPECT_EQ(emitted("settings-changed"), 0u);
}

}  // namespace
}  // namespace murmel::commands
