/*
 * Drives the API key, connection test, receipt and wipe commands by name through dispatch, then
 * looks behind each reply at what really changed. A key lives in three places that must agree: the
 * credential store, the copy held in the state and the online client built from it. The tests
 * therefore read all three after a change, and make the credential fake fail to see that a refused
 * change leaves them as they were. The wipe tests go further and search the raw database files for
 * erased text.
 */
#include <fstream>
#include <sstream>

#include "command_fixture.h"
#include "families.h"
#include "mu/asr/testing/https_server.h"
#include "mu/cloud/cloud_service.h"
#include "mu/cloud/online.h"
#include "mu/core/identity.h"

namespace murmel::commands {
namespace {

using testing::error;
using testing::ok;

class CloudTest : public testing::CommandTest {
 protected:
  // Every test here starts with a registered state. A failed ASSERT inside manage() counts as a
  // fatal failure of SetUp, so googletest skips the test body instead of running it on a null
  // state.
  void SetUp() override { manage(); }
  // Reads the fake's map directly, so it still answers while the fake is set to fail. The entry is
  // found by application identifier and account name together; a key saved under another pair
  // reads as nullopt.
  std::optional<std::string> stored_key() {
    std::lock_guard lock(fakes->credentials->mutex);
    auto it = fakes->credentials->entries.find({std::string(mu::core::kAppIdentifier), "online-api-key"});
    if (it == fakes->credentials->entries.end()) return std::nullopt;
    return it->second;
  }
  // From here on credential operations fail with this text, which the commands append to their own
  // message; nullopt makes them work again.
  void fail_credentials(std::optional<std::string> text) {
    std::lock_guard lock(fakes->credentials->mutex);
    fakes->credentials->fail = std::move(text);
  }
  // Replies are compared as whole text, so the order of the fields matters. status(true, 2) gives
  // {"has_key":true,"destination":"api.openai.com","receipts":2}. The destination is fixed, so
  // this fits only tests that leave the base URL alone.
  std::string status(bool has_key, int receipts = 0) {
    return std::string(R"({"has_key":)") + (has_key ? "true" : "false") + R"(,"destination":"api.openai.com","receipts":)" +
           std::to_string(receipts) + "}";
  }
};

TEST_F(CloudTest, KeyIsStoredTrimmedAndRefusedWhenUnusable) {
  EXPECT_EQ(call("cloud_status"), ok(status(false)));
  EXPECT_EQ(call("set_cloud_key", R"({"key":"  sk-one  "})"), ok(status(true)));
  EXPECT_EQ(stored_key(), "sk-one");
  EXPECT_EQ(state->api_key.get(), "sk-one");
  // Saving a key must also build the client at once, without a restart or a settings change.
  EXPECT_NE(state->online->read().client, nullptr);

  struct Case {
    std::string args;
    std::string error;
  };
  // The raw strings leave the escapes to the JSON parser, so the command receives a real control
  // character inside the key. The first row is blank only, which trimming reduces to nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"key":"   "})", "the key cannot be empty"},
           {R"({"key":"sk-\u0007two"})", "the key cannot contain control characters"},
           {R"({"key":"sk-two\nx"})", "the key cannot contain control characters"},
       }) {
    auto answer = call("set_cloud_key", c.args);
    EXPECT_EQ(answer, error(c.error)) << c.args;
    // A refusal must not echo the key; "two" is part of both keys that hold a control character.
    EXPECT_EQ(answer.payload.find("two"), std::string::npos);
  }
  // With the store failing, neither command may touch the copy in memory: were it changed first,
  // state and store would disagree. Both must still hold sk-one afterwards.
  fail_credentials("locked");
  EXPECT_EQ(call("set_cloud_key", R"({"key":"sk-three"})"), error("cannot store the key safely: locked"));
  EXPECT_EQ(call("clear_cloud_key"), error("cannot remove the stored key: locked"));
  fail_credentials(std::nullopt);
  EXPECT_EQ(stored_key(), "sk-one");
  EXPECT_EQ(state->api_key.get(), "sk-one");

  EXPECT_EQ(call("clear_cloud_key"), ok(status(false)));
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(state->online->read().client, nullptr);
  // Clearing with nothing stored succeeds, so the command can be repeated.
  EXPECT_EQ(call("clear_cloud_key"), ok(status(false)));
}

TEST_F(CloudTest, ConnectionTestNeedsAKey) {
  EXPECT_EQ(call("test_cloud_connection"), error("save an API key first"));
  // A test refused for want of a key sends nothing and so leaves no receipt.
  EXPECT_EQ(call("list_receipts"), ok("[]"));
  ASSERT_TRUE(call("set_cloud_key", R"({"key":"sk"})").ok);
  EXPECT_EQ(call("test_cloud_connection"), ok("null"));
}

// The real client against a loopback service.
class RealClient final : public CloudClient {
 public:
  // Wraps the library's client in the interface the state expects, and owns it by value.
  explicit RealClient(mu::cloud::CloudClient inner) : inner_(std::move(inner)) {}
  mu::core::Result<void> test_connection() override { return inner_.test_connection(); }

 private:
  mu::cloud::CloudClient inner_;
};

TEST_F(CloudTest, ConnectionTestAgainstAService) {
  std::filesystem::create_directories(dir.path() / "certs");
  // Only the exact header for sk-good gets 200, so the saved key alone decides the outcome.
  auto server = mu::asr::testing::HttpsServer::start(dir.path() / "certs", [](const auto& request, int) {
    return mu::asr::testing::ServerReply::status_only(request.header("Authorization") == "Bearer sk-good" ? 200 : 401);
  });
  ASSERT_TRUE(server) << server.error();
  const std::filesystem::path ca = (*server)->ca_file();
  // The factory and the base URL must be in place before set_cloud_key, since that command builds
  // the client. The certificate path is captured by value because the state, and the factory in
  // it, outlive this test body.
  state->platform.online.make_client = [ca](const std::optional<std::string>& key, const mu::core::CloudSettings& cloud,
                                            const std::shared_ptr<mu::store::Database>& store)
      -> std::shared_ptr<CloudClient> {
    mu::cloud::CloudOptions options;
    options.ca_file = ca;
    auto client = mu::cloud::make_online_client(key, cloud, std::make_shared<mu::cloud::StoreReceiptSink>(store), options);
    if (!client) return nullptr;
    return std::make_shared<RealClient>(std::move(*client));
  };
  state->settings.with([&](mu::core::Settings& s) { s.cloud.base_url = (*server)->url("/v1"); });

  ASSERT_TRUE(call("set_cloud_key", R"({"key":"sk-bad"})").ok);
  EXPECT_EQ(call("test_cloud_connection"),
            error("transcription failed: online service: the service rejected the key"));
  auto receipts = Json::parse(call("list_receipts").payload);
  // A rejected request has still sent data, so it leaves a receipt, marked as not ok.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["kind"], "text");
  EXPECT_EQ(receipts[0]["ok"], false);

  ASSERT_TRUE(call("set_cloud_key", R"({"key":"sk-good"})").ok);
  EXPECT_EQ(call("test_cloud_connection"), ok("null"));
  EXPECT_EQ(Json::parse(call("list_receipts").payload).size(), 2u);
}

TEST_F(CloudTest, ReceiptLimitsAndClear) {
  // Five more than the largest page of 1000, so a capped list can be told from the true total.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(state->store->add_receipt({.destination = "h", .bytes = 3, .details = {"d"}, .ok = true}));
  }
  auto count = [&](std::string args) { return Json::parse(call("list_receipts", args).payload).size(); };
  // Absent and null both mean the default of 200, 5000 is cut to 1000, 0 gives an empty list, and
  // a negative limit is refused rather than clamped.
  EXPECT_EQ(count("{}"), 200u);
  EXPECT_EQ(count(R"({"limit":null})"), 200u);
  EXPECT_EQ(count(R"({"limit":5000})"), 1000u);
  EXPECT_EQ(count(R"({"limit":0})"), 0u);
  EXPECT_FALSE(call("list_receipts", R"({"limit":-1})").ok);
  const Json first = Json::parse(call("list_receipts", R"({"limit":1})").payload)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The fields must come in this order, not sorted: sorting would put bytes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "kind", "destination", "bytes", "details", "ok"}));
  EXPECT_EQ(first["kind"], "text");
  // The status counts all 1005 receipts; the cap of 1000 applies to the list alone.
  EXPECT_EQ(call("cloud_status"), ok(status(false, 1005)));
  EXPECT_EQ(call("clear_receipts"), ok("null"));
  EXPECT_EQ(call("cloud_status"), ok(status(false, 0)));
}

// A file that cannot be opened gives an empty string, so a missing write-ahead log passes the
// marker search. That is why the database file itself is first asserted to exist.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(CloudTest, WipeErasesEverythingAndKeepsOnboardingDone) {
  // The same rare text goes into the dictionary, a note, the history and a meeting segment, so one
  // search covers all four.
  const std::string marker = "zebra-marker-7741";
  ASSERT_TRUE(call("upsert_dictionary", R"({"entry":{"heard":"zed","written":"zebra-marker-7741"}})").ok);
  ASSERT_TRUE(call("create_note", R"({"title":"t","body":"zebra-marker-7741"})").ok);
  ASSERT_TRUE(state->store->add_history({.text = marker, .model_id = "m", .speech_ms = 1}));
  auto meeting = state->store->start_meeting("m");
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(state->store->add_segment(*meeting, 0, std::nullopt, marker));
  ASSERT_TRUE(call("set_cloud_key", R"({"key":"sk-wipe"})").ok);

  // The meeting has not been finished yet, and the wipe refuses until it is.
  EXPECT_EQ(call("wipe_all_data"), error("stop the meeting before erasing all data"));
  ASSERT_TRUE(state->store->finish_meeting(*meeting, 10));

  mu::core::Settings expected;
  expected.onboarding_done = true;
  EXPECT_EQ(call("wipe_all_data"), ok(mu::core::settings_json(expected).dump()));
  for (const char* list : {"get_dictionary", "get_snippets", "get_history", "list_notes", "list_meetings"}) {
    EXPECT_EQ(call(list), ok("[]")) << list;
  }
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(state->api_key.get(), std::nullopt);
  EXPECT_EQ(state->online->read().client, nullptr);
  // The rules held in memory must be reloaded too: with the old entry, "zed" would still be
  // rewritten to the marker.
  EXPECT_EQ(state->text_rules->clean("zed", {}).find(marker), std::string::npos);
  auto stored = state->store->load_settings();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->onboarding_done);
  EXPECT_GE(emitted("settings-changed"), 1u);

  ASSERT_TRUE(std::filesystem::exists(paths.db_path));
  // Deleted rows can linger in unused database pages and in the write-ahead log, where no query
  // shows them, so the bytes are searched.
  for (const char* file : {"murmel.db", "murmel.db-wal"}) {
    EXPECT_EQ(file_bytes(paths.db_path.parent_path() / file).find(marker), std::string::npos) << file;
  }

  // Again with the defaults already in force: still stored.
  ASSERT_TRUE(call("wipe_all_data").ok);
  stored = state->store->load_settings();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->onboarding_done);
}

// The key lives outside the database, so the wipe can succeed for one and fail for the other. The
// reply is then an error that names both halves, and a second wipe over the emptied store must
// finish the job.
TEST_F(CloudTest, WipeWithAFailingKeyringSaysTheKeyStayedAndASecondPressRemovesIt) {
  ASSERT_TRUE(call("upsert_dictionary", R"({"entry":{"heard":"zed","written":"zebra"}})").ok);
  ASSERT_TRUE(call("set_cloud_key", R"({"key":"sk-wipe"})").ok);

  fail_credentials("locked");
  EXPECT_EQ(call("wipe_all_data"),
            error("Your settings, words, snippets, history, notes, meetings and receipts were erased, but the API key was "
                  "not (cannot remove the stored key: locked). Erase again to remove it."));
  // What the text says: the rest is gone and the settings are the defaults,
  // onboarding done; the key is still stored and still held.
  EXPECT_EQ(call("get_dictionary"), ok("[]"));
  mu::core::Settings expected;
  expected.onboarding_done = true;
  auto stored = state->store->load_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(mu::core::settings_json(*stored), mu::core::settings_json(expected));
  EXPECT_EQ(stored_key(), "sk-wipe");
  EXPECT_EQ(state->api_key.get(), "sk-wipe");
  EXPECT_EQ(call("cloud_status"), ok(status(true)));

  fail_credentials(std::nullopt);
  EXPECT_EQ(call("wipe_all_data"), ok(mu::core::settings_json(expected).dump()));
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(state->api_key.get(), std::nullopt);
  EXPECT_EQ(call("cloud_status"), ok(status(false)));
}

}  // namespace
}  // namespace murmel::commands
