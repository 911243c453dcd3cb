// Building the online client and the online state from settings, key and store.

#include "mu/cloud/online.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "cloud_fixture.h"
#include "mu/cloud/cloud_service.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/log_capture.h"
#include "mu/store/database.h"

namespace mu::cloud::testing {
namespace {

using core::testing::LogCapture;

core::CloudSettings cloud_settings(std::string base_url) {
  core::CloudSettings cloud;
  cloud.base_url = std::move(base_url);
  cloud.asr_model = "asr-m";
  cloud.llm_model = "llm-m";
  return cloud;
}

TEST(MakeOnlineClient, NeedsAKeyAndAnAllowedAddress) {
  LogCapture logs;
  const auto cloud = cloud_settings("https://api.example.com/v1/");
  EXPECT_FALSE(make_online_client(std::nullopt, cloud, nullptr));
  EXPECT_FALSE(make_online_client("", cloud, nullptr));
  EXPECT_TRUE(logs.sink().records().empty());

  EXPECT_FALSE(make_online_client("sk-a\r\nX-Evil: 1", cloud, nullptr));
  for (const char* address : {"http://evil.example#@localhost/v1", "http://user:secret@010.1.2.3"}) {
    EXPECT_FALSE(make_online_client("sk-a", cloud_settings(address), nullptr)) << address;
  }
  for (const auto& record : logs.sink().records()) {
    EXPECT_EQ(record.target, "mu_cloud::client");
    for (const auto& [name, value] : record.fields) {
      const std::string text = core::log::format_value(value);
      EXPECT_EQ(text.find("sk-a"), std::string::npos);
      EXPECT_EQ(text.find("secret"), std::string::npos);
      EXPECT_EQ(text.find("evil"), std::string::npos);
    }
  }
  EXPECT_EQ(logs.sink().records().size(), 3u);

  auto sink = std::make_shared<RecordingSink>();
  auto client = make_online_client(" sk-a ", cloud, sink);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), "https://api.example.com/v1");
  EXPECT_EQ(client->asr_model(), "asr-m");
  EXPECT_EQ(client->llm_model(), "llm-m");
  EXPECT_EQ(client->receipts(), sink);
}

// The http rule end to end: a plain HTTP service on this computer is used.
TEST(MakeOnlineClient, ReachesAPlainHttpServiceOnThisComputer) {
  httplib::Server plain;
  std::mutex mutex;
  std::string authorization;
  plain.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    authorization = req.get_header_value("Authorization");
    res.set_content(R"({"data":[]})", "application/json");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { plain.listen_after_bind(); });
  // Stops the service and joins its thread however the test leaves.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{plain, thread};
  ASSERT_TRUE(core::testing::eventually([&] { return plain.is_running(); }, std::chrono::seconds(10)))
      << "the local service never started";

  auto client = make_online_client("sk-local", cloud_settings("http://127.0.0.1:" + std::to_string(port) + "/v1"),
                                   nullptr);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_reachable());
  EXPECT_TRUE(client->test_connection());
  std::lock_guard lock(mutex);
  EXPECT_EQ(authorization, "Bearer sk-local");
}

class OnlineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_.path() / "murmel.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
    for (auto [heard, written] : {std::pair{"mur mel", "Murmel"}, {"koeln", "Köln"}, {"see", "C"}}) {
      ASSERT_TRUE(db_->upsert_dictionary({heard, written}));
    }
  }

  core::Settings settings(bool hints, core::Processing processing) const {
    core::Settings s;
    s.cloud = cloud_settings("https://api.example.com/v1");
    s.cloud.send_dictionary_hints = hints;
    s.processing = processing;
    return s;
  }

  OnlineState read() const {
    std::shared_lock lock(cell_.mutex);
    return cell_.state;
  }

  core::testing::TempDir dir_{"murmel-online"};
  std::shared_ptr<store::Database> db_;
  OnlineCell cell_;
};

TEST_F(OnlineStateTest, ReplacesHintsClientAndFlagTogether) {
  refresh_online_state(cell_, settings(true, core::Processing::Hybrid), "sk-a", db_);
  OnlineState state = read();
  EXPECT_EQ(state.hint_words, (std::vector<std::string>{"Murmel", "Köln", "C"}));
  EXPECT_TRUE(state.flag);
  ASSERT_TRUE(state.client);
  EXPECT_NE(std::dynamic_pointer_cast<StoreReceiptSink>(state.client->receipts()), nullptr);

  // The receipts of the client go to the store.
  state.client->record_receipt(store::ReceiptKind::Text, 3, {"x"}, true);
  EXPECT_EQ(*db_->count_receipts(), 1u);

  refresh_online_state(cell_, settings(false, core::Processing::Local), std::nullopt, db_);
  state = read();
  EXPECT_TRUE(state.hint_words.empty());
  EXPECT_FALSE(state.flag);
  EXPECT_FALSE(state.client);
}

TEST_F(OnlineStateTest, AStoreFailureGivesNoHints) {
  raw_exec(dir_.path() / "murmel.db", "DROP TABLE dictionary");
  LogCapture logs;
  refresh_online_state(cell_, settings(true, core::Processing::Hybrid), "sk-a", db_);
  const OnlineState state = read();
  EXPECT_TRUE(state.hint_words.empty());
  EXPECT_TRUE(state.client);
  EXPECT_TRUE(state.flag);
}

}  // namespace
}  // namespace mu::cloud::testing
