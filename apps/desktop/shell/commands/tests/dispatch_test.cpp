/*
 * Checks the way from an invocation to its reply: the lookup by name, the window check, the need
 * for a registered state, the reading of arguments, the running of bodies and the writing of the
 * reply text. Most tests go through the fixture's call(), with the real command table or a small
 * one of their own. The argument readers and the reply writer are also tested directly, against
 * tables of expected text. Error texts are mostly compared whole, so a change of wording in the
 * code must be made here too.
 */
#include <array>
#include <future>
#include <set>
#include <stdexcept>

#include "mu/core/thread.h"

#include "command_fixture.h"

namespace murmel::commands {
namespace {

using testing::Answer;
using testing::CommandTest;
using testing::error;

// Does not call manage() in SetUp, because one test needs to dispatch before the state is
// registered.
class DispatchTest : public CommandTest {};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(DispatchTest, NamesWindowsAndArgumentsDecideBeforeAnyBody) {
  manage();
  // How reply is matched depends on the row. A successful row needs it somewhere in the payload,
  // an error ending in ": " needs it as a prefix, and any other error must match exactly.
  struct Case {
    std::string window, name, args;
    bool ok;
    std::string reply;  // the error text, or a part of the JSON reply
  };
  // The rows also fix the order of the checks: an unknown name is reported even from a window with
  // few rights. Names are case-sensitive, unknown arguments are ignored, and a key given twice is
  // refused at any depth, also inside arrays. Arguments that are valid JSON but not an object
  // count as lacking the key, while broken text is reported with the parser's reason.
  const std::vector<Case> cases = {
      {"main", "get_setting", "{}", false, "Command get_setting not found"},
      {"main", "Get_Settings", "{}", false, "Command Get_Settings not found"},
      {"main", "get_settings", "{}", true, "\"hotkey\":\"Ctrl+Win\""},
      {"main", "get_settings", "{\"volume\":3}", true, "\"hotkey\""},
      // Each small window has its own commands and no other.
      {"recorder", "get_settings", "{}", false, "the recorder window cannot use get_settings"},
      {"prompt", "save_settings", "{}", false, "the prompt window cannot use save_settings"},
      {"overlay", "list_languages", "{}", false, "the overlay window cannot use list_languages"},
      {"settings", "get_settings", "{}", false, "the settings window cannot use get_settings"},
      {"main", "recorder_resize", "{\"expanded\":true}", false, "the main window cannot use recorder_resize"},
      {"main", "meeting_prompt_dismiss", "{}", false, "the main window cannot use meeting_prompt_dismiss"},
      {"recorder", "recorder_resize", "{\"expanded\":true}", true, "null"},
      {"prompt", "meeting_prompt_dismiss", "{}", true, "null"},
      {"recorder", "meeting_prompt_dismiss", "{}", false, "the recorder window cannot use meeting_prompt_dismiss"},
      // Unknown names are refused before the window check.
      {"overlay", "nothing", "{}", false, "Command nothing not found"},
      {"main", "download_model_cmd", "{\"model_id\":\"moonshine-base-en-int8\"}", false,
       "invalid args `modelId` for command `download_model_cmd`: command download_model_cmd missing required key "
       "modelId"},
      {"main", "cancel_download", "{\"modelId\":\"a\",\"modelId\":\"b\"}", false,
       "invalid args `modelId` for command `cancel_download`: duplicate field `modelId`"},
      {"main", "save_settings", "{\"settings\":{\"cloud\":{\"summaries\":true,\"summaries\":false}}}", false,
       "invalid args `settings` for command `save_settings`: duplicate field `summaries`"},
      {"main", "save_settings", "{\"settings\":[{\"a\":1,\"a\":1}]}", false,
       "invalid args `settings` for command `save_settings`: duplicate field `a`"},
      {"main", "open_web", "[\"home\"]", false,
       "invalid args `page` for command `open_web`: command open_web missing required key page"},
      {"main", "open_web", "\"home\"", false,
       "invalid args `page` for command `open_web`: command open_web missing required key page"},
      {"main", "open_web", "{\"page\":", false, "invalid args `page` for command `open_web`: "},
      {"main", "open_web", "{\"page\":\"\xff\"}", false, "invalid args `page` for command `open_web`: "},
      {"main", "open_web", "", false, "invalid args `page` for command `open_web`: "},
      // A command without value arguments reads none of them.
      {"main", "list_languages", "{\"page\":", true, "\"code\":\"en\""},
  };
  // The rows run in order on one state, so a row must not rely on a fresh one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.name + " " + c.args);
    const Answer a = call(c.name, c.args, c.window);
    EXPECT_EQ(a.ok, c.ok) << a.payload;
    if (c.ok) {
      EXPECT_TRUE(contains(a.payload, c.reply)) << a.payload;
    } else if (c.reply.ends_with(": ")) {
      EXPECT_TRUE(a.payload.starts_with(c.reply)) << a.payload;
      // Something must follow the prefix: the parser's own reason, whose wording is left open
      // here.
      EXPECT_GT(a.payload.size(), c.reply.size());
    } else {
      EXPECT_EQ(a.payload, c.reply);
    }
  }
  // The refused download left nothing behind.
  EXPECT_FALSE(state->downloads.running("moonshine-base-en-int8"));
  EXPECT_EQ(emitted("model-finished"), 0u);
}

// Every command the pages use, with a window that may use it. Empty
// arguments: each answers, if only with its own refusal.
TEST_F(DispatchTest, EveryCommandOfThePagesIsDispatched) {
  manage();
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"get_settings", "main"}, {"save_settings", "main"}, {"list_input_devices", "main"},
      {"list_languages", "main"}, {"list_models", "main"}, {"download_model_cmd", "main"},
      {"cancel_download", "main"}, {"remove_model", "main"}, {"app_info", "main"},
      {"permission_status", "main"}, {"open_permission_settings", "main"}, {"retry_hotkey", "main"},
      {"shortcut_problems", "main"}, {"shortcut_capture", "main"}, {"open_web", "main"},
      {"get_dictionary", "main"}, {"upsert_dictionary", "main"}, {"remove_dictionary", "main"},
      {"get_snippets", "main"}, {"upsert_snippet", "main"}, {"remove_snippet", "main"},
      {"get_history", "main"}, {"delete_history", "main"}, {"clear_history", "main"},
      {"list_notes", "main"}, {"create_note", "main"}, {"update_note", "main"},
      {"delete_note", "main"}, {"note_versions", "main"}, {"restore_note_version", "main"},
      {"meeting_start", "main"}, {"meeting_stop", "recorder"}, {"list_meetings", "main"},
      {"get_meeting", "main"}, {"rename_meeting", "main"}, {"rename_speaker", "main"},
      {"delete_meeting", "main"}, {"summarize_meeting", "main"}, {"meeting_markdown_text", "main"},
      {"export_meeting", "main"}, {"reveal_path", "main"}, {"cloud_status", "main"},
      {"set_cloud_key", "main"}, {"clear_cloud_key", "main"}, {"test_cloud_connection", "main"},
      {"list_receipts", "main"}, {"clear_receipts", "main"}, {"wipe_all_data", "main"},
      {"recorder_resize", "recorder"}, {"meeting_prompt_start", "prompt"}, {"meeting_prompt_dismiss", "prompt"},
  };
  ASSERT_EQ(commands.size(), 51u);
  // The sizes match, the names in the table are unique, and each name listed above is found below.
  // Together this means that the table holds exactly these commands, so a new command must be
  // added to the list and to the count.
  ASSERT_EQ(command_table().size(), commands.size());
  std::set<std::string_view> names;
  for (const Command& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;

  for (const auto& [name, window] : commands) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    // Uses handle_invoke instead of the fixture's submit(), so the real entry point and its own
    // table are tested. False would mean that the name is unknown.
    ASSERT_TRUE(handle_invoke(*app, context, Invocation{window, name, "{}"}, reply)) << name;
    const Answer answer = wait(future);
    // A refusal for missing arguments is fine here; what must not happen is silence until wait()
    // gives up.
    EXPECT_NE(answer, error("no reply")) << name;
    // Finds a wrong window in the list above, which would otherwise pass as an ordinary refusal.
    EXPECT_EQ(answer.payload.find("cannot use"), std::string::npos) << name << ": " << answer.payload;
  }
}

TEST(ReplyTextTest, SameAsTheLibrarysCompactText) {
  // Takes in the ends of both 64-bit integer ranges, negative zero, a huge exponent, control
  // characters, text outside ASCII, invalid and cut-off UTF-8, and empty and nested containers.
  // The smallest integer is written as a subtraction because its digits alone do not fit a signed
  // literal.
  const std::vector<Json> values = {
      nullptr, true, false, 0, -9223372036854775807LL - 1, 18446744073709551615ULL, 2.5, -0.0, 1e300,
      "", "plain", "say \"hi\" \\ back", "tab\there\nline\x01\x1f", "caf\u00e9 \u4f1a \U0001D400",
      "broken \xff\xfe end", "cut \xe2\x82", Json::array(), Json::object(),
      Json::parse(R"({"b":[1,{"z":null,"a":"\u0000"}],"a":{"k\"ey":[[],{}]},"n":-3})"),
  };
  for (const Json& v : values) {
    // The replace handler puts U+FFFD where the bytes are not valid UTF-8; the library's default
    // would throw instead. The message on failure is escaped to ASCII, so that differences in such
    // characters stay visible.
    EXPECT_EQ(reply_text(v), v.dump(-1, ' ', false, Json::error_handler_t::replace))
        << v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  // Broken bytes can also stand in a key. This key sorts after "second" but is inserted first, so
  // the writer must follow the object's own order and not sort by itself.
  Json key_order;
  key_order["\xffkey"] = "\xc0";
  key_order["second"] = 1;
  EXPECT_EQ(reply_text(key_order), key_order.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Starts without manage(): commands that need the state must answer with an error, not crash or
// stay silent. The broken argument text "[" shows which check comes first, since its parse error
// never appears.
TEST_F(DispatchTest, StateCommandsWaitForRegistration) {
  EXPECT_EQ(call("get_settings"), error(not_managed_text("get_settings")));
  EXPECT_TRUE(contains(call("get_settings").payload, "not managed"));
  EXPECT_EQ(call("meeting_prompt_start", "{\"app\":\"Zoom\"}", "prompt"),
            error(not_managed_text("meeting_prompt_start")));
  // The state is looked at before the arguments.
  EXPECT_EQ(call("save_settings", "[").payload, not_managed_text("save_settings"));
  // This command needs no state, so it works before registration.
  EXPECT_TRUE(call("list_languages").ok);
  // Registering later on the same app is enough; the earlier refusals leave nothing that blocks
  // it.
  manage();
  EXPECT_TRUE(call("get_settings").ok);
}

TEST_F(DispatchTest, DeepNestingIsRefusedWithoutHarm) {
  manage();
  // The brackets balance, so the text is well-formed and its depth is the only unusual thing about
  // it. Code that recursed once per level could run out of stack on 200000 of them.
  const std::string deep = "{\"page\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const Answer a = call("open_web", deep);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("invalid args `page` for command `open_web`: ")) << a.payload;
  // The refusal must come before the body runs, so nothing was handed to the launcher.
  EXPECT_TRUE(launcher->opened().empty());
}

// The six readers over the same inputs.
TEST(ArgReaderTest, ReadersAcceptOnlyTheirForms) {
  using Reader = std::function<std::string(ArgReader&)>;
  // Brings the results of all the readers to one text form, so that a single table can hold what
  // is expected. The requires test picks out readers whose value is itself an optional; for those
  // an empty optional becomes "not given", which differs from an error.
  auto show = [](const auto& read) -> std::string {
    if (!read) return "error: " + read.error();
    if constexpr (requires { read->has_value(); }) {
      if (!read->has_value()) return "not given";
      return "value " + nlohmann::json(**read).dump();
    } else {
      return "value " + nlohmann::json(*read).dump();
    }
  };
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"text", [&](ArgReader& r) { return show(r.text("v")); }},
      {"integer", [&](ArgReader& r) { return show(r.integer("v")); }},
      {"boolean", [&](ArgReader& r) { return show(r.boolean("v")); }},
      {"optional text", [&](ArgReader& r) { return show(r.optional_text("v")); }},
      {"optional unsigned", [&](ArgReader& r) { return show(r.optional_unsigned("v")); }},
      {"record", [&](ArgReader& r) {
         // The caller's function decides what a record is, and its error text is put after the
         // usual prefix. Here no input is an object or array, so all that are present fail.
         return show(r.record("v", [](const nlohmann::json& j) -> std::expected<std::string, std::string> {
           if (!j.is_object() && !j.is_array()) return std::unexpected(std::string("expected a record"));
           return std::string("record");
         }));
       }},
  };
  // The order ties each input to its place in the expected lists. An empty string stands for a
  // missing key. 7.0 and 1e3 are whole numbers but written as floating point, so the integer
  // readers refuse them. 9223372036854775808 is one above the signed maximum: too large for
  // integer, yet accepted by optional unsigned.
  const std::vector<std::string> inputs = {"\"7\"", "7.5", "7.0", "1e3", "9223372036854775808", "-1", "null", "", "7"};
  const std::string p = "error: invalid args `v` for command `c`: ";
  // Only the required readers report this; the optional ones treat a missing key and null alike as
  // not given.
  const std::string missing = p + "command c missing required key v";
  // Expected per reader, in input order.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"text",
       {"value \"7\"", p + "invalid type: a floating-point number, expected a string",
        p + "invalid type: a floating-point number, expected a string",
        p + "invalid type: a floating-point number, expected a string", p + "invalid type: an integer, expected a string",
        p + "invalid type: an integer, expected a string", p + "invalid type: null, expected a string", missing,
        p + "invalid type: an integer, expected a string"}},
      {"integer",
       {p + "invalid type: a string, expected i64", p + "invalid type: a floating-point number, expected i64",
        p + "invalid type: a floating-point number, expected i64",
        p + "invalid type: a floating-point number, expected i64",
        p + "invalid value: an integer beyond the signed 64-bit range, expected i64", "value -1",
        p + "invalid type: null, expected i64", missing, "value 7"}},
      {"boolean",
       {p + "invalid type: a string, expected a boolean", p + "invalid type: a floating-point number, expected a boolean",
        p + "invalid type: a floating-point number, expected a boolean",
        p + "invalid type: a floating-point number, expected a boolean",
        p + "invalid type: an integer, expected a boolean", p + "invalid type: an integer, expected a boolean",
        p + "invalid type: null, expected a boolean", missing, p + "invalid type: an integer, expected a boolean"}},
      {"optional text",
       {"value \"7\"", p + "invalid type: a floating-point number, expected a string",
        p + "invalid type: a floating-point number, expected a string",
        p + "invalid type: a floating-point number, expected a string", p + "invalid type: an integer, expected a string",
        p + "invalid type: an integer, expected a string", "not given", "not given",
        p + "invalid type: an integer, expected a string"}},
      {"optional unsigned",
       {p + "invalid type: a string, expected u64", p + "invalid type: a floating-point number, expected u64",
        p + "invalid type: a floating-point number, expected u64",
        p + "invalid type: a floating-point number, expected u64", "value 9223372036854775808",
        p + "invalid value: a negative integer, expected u64", "not given", "not given", "value 7"}},
      {"record",
       {p + "expected a record", p + "expected a record", p + "expected a record", p + "expected a record",
        p + "expected a record", p + "expected a record", p + "expected a record", missing, p + "expected a record"}},
  };
  for (const auto& [name, read] : readers) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(name + " of " + (inputs[i].empty() ? "absent" : inputs[i]));
      // A fresh reader for each pair, so no result depends on an earlier read. The input 7.5
      // becomes {"v":7.5}, and the empty input becomes {}.
      ArgReader reader("c", inputs[i].empty() ? "{}" : "{\"v\":" + inputs[i] + "}");
      // at() throws if a reader has no expected list, so a misspelt name cannot pass unnoticed.
      EXPECT_EQ(read(reader), expected.at(name)[i]);
    }
  }
}

TEST(ArgReaderTest, RawBytesAndBrokenTextFailEveryValue) {
  ArgReader reader("c", "{\"v\":tru");
  // An optional reader is used on purpose: broken text must give an error and not be taken for a
  // missing value.
  auto v = reader.optional_text("v");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("invalid args `v` for command `c`: ")) << v.error();
  // What the parser read last is an argument value: it stays out.
  EXPECT_EQ(v.error().find("tru"), std::string::npos) << v.error();
}

// A table of two asynchronous commands: one that fails on the pool, one that answers.
Outcome throwing_body(Call&) { throw std::runtime_error("boom"); }
// Answers with the name of the thread it runs on, which shows whether the body left the calling
// thread.
Outcome pool_thread_body(Call&) { return Json(mu::core::current_thread_name()); }
// Borrows two real command names but gives them bodies of its own. The last field is the subject
// of the message when a body throws: "summary" gives "summary stopped unexpectedly: boom".
constexpr std::array kAsyncTable = {
    Command{"summarize_meeting", kMainWindow, false, throwing_body, "summary"},
    Command{"test_cloud_connection", kMainWindow, false, pool_thread_body, "the test"},
};

TEST_F(DispatchTest, AsynchronousCommandsSettleFromThePool) {
  EXPECT_EQ(call("summarize_meeting", "{}", "main", kAsyncTable), error("summary stopped unexpectedly: boom"));
  // The quotes belong to the expected text, because the payload is a JSON string.
  EXPECT_EQ(call("test_cloud_connection", "{}", "main", kAsyncTable).payload, "\"mu-blocking\"");
  // The window check applies to asynchronous commands as well, and its refusal replaces the body's
  // answer.
  EXPECT_EQ(call("test_cloud_connection", "{}", "overlay", kAsyncTable),
            error("the overlay window cannot use test_cloud_connection"));
  // After shutdown the pool takes no more work, yet the caller must still get a reply. It has the
  // same form as a body that threw, with the pool's reason at the end. This step comes last
  // because it ends the pool for this app.
  app->blocking().shutdown();
  EXPECT_EQ(call("summarize_meeting", "{}", "main", kAsyncTable),
            error("summary stopped unexpectedly: the pool is stopped"));
}

}  // namespace
}  // namespace murmel::commands
