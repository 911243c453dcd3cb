// The API key through a credential store in memory, the status reply and the
// store's receipt sink.

#include "mu/cloud/secrets.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "mu/cloud/cloud_service.h"
#include "mu/cloud/testing/fake_credential_store.h"
#include "mu/core/identity.h"
#include "mu/core/testing/log_capture.h"

namespace mu::cloud::testing {
namespace {

using core::testing::LogCapture;

constexpr const char* kCannotRead = "cannot read the stored API key";

void put(FakeCredentialStore& store, std::string_view secret) {
  ASSERT_TRUE(store.write(core::kAppIdentifier, kApiKeyUser, secret));
}

TEST(LoadApiKey, ReadsTheEntryUntrimmed) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> loaded;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"  \u3000 ", std::nullopt, false},
      {" sk-abc ", " sk-abc ", false},
      {"sk-abc", "sk-abc", false},
      {"sk-a\nInjected: 1", std::nullopt, true},
      {"sk-a\x7f", std::nullopt, true},
  };
  for (const Case& c : cases) {
    FakeCredentialStore store;
    if (c.stored) put(store, *c.stored);
    LogCapture logs;
    EXPECT_EQ(load_api_key(store), c.loaded) << c.stored.value_or("(none)");
    const auto warnings = logs.find(kCannotRead, "murmel_lib::secrets");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    EXPECT_EQ(logs.sink().records().size(), warnings.size());
    if (c.warned) {
      EXPECT_EQ(warnings[0].field_text("error"), "the key cannot hold control characters");
    }
  }
}

TEST(LoadApiKey, AFailingStoreWarnsAndGivesNoKey) {
  FakeCredentialStore store;
  put(store, "sk-abc");
  store.fail_with = "the keyring is locked";
  LogCapture logs;
  EXPECT_EQ(load_api_key(store), std::nullopt);
  const auto warnings = logs.find(kCannotRead, "murmel_lib::secrets");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("error"), "the keyring is locked");
}

TEST(StoreApiKey, StoresTheTrimmedKeyInTheOneEntry) {
  FakeCredentialStore store;
  EXPECT_EQ(store_api_key(store, "  sk-new\n").value_or("refused"), "sk-new");
  EXPECT_EQ(store.secret(core::kAppIdentifier, "online-api-key"), "sk-new");

  using Refusal = std::pair<const char*, const char*>;
  for (const auto& [key, error] : {Refusal{"   ", "the key cannot be empty"}, Refusal{"", "the key cannot be empty"},
                                   Refusal{"sk-a\r\nX: 1", "the key cannot hold control characters"},
                                   Refusal{"sk\ta", "the key cannot hold control characters"}}) {
    const auto refused = store_api_key(store, key);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(store.secret(core::kAppIdentifier, kApiKeyUser), "sk-new");

  store.fail_with = "no keyring";
  EXPECT_EQ(store_api_key(store, "sk-other").error(), "cannot store the key safely: no keyring");
}

TEST(DeleteApiKey, MissingEntryIsSuccess) {
  FakeCredentialStore store;
  EXPECT_TRUE(delete_api_key(store));
  put(store, "sk-abc");
  EXPECT_TRUE(delete_api_key(store));
  EXPECT_EQ(store.secret(core::kAppIdentifier, kApiKeyUser), std::nullopt);
  EXPECT_EQ(load_api_key(store), std::nullopt);
  store.fail_with = "bus gone";
  EXPECT_EQ(delete_api_key(store).error(), "cannot remove the stored key: bus gone");
}

class StoreGlueTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto opened = store::open_store(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  void raw_exec(const char* sql) { testing::raw_exec(path_, sql); }

  std::filesystem::path path_ = dir_.path() / "murmel.db";
  std::shared_ptr<store::Database> db_;
};

TEST_F(StoreGlueTest, StatusReportsKeyDestinationAndReceipts) {
  struct Case {
    const char* base_url;
    const char* destination;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"http://localhost:8080/v1/x", "localhost:8080"},
      {"https://user@host:9", "user@host:9"},
      {"api.example.com/v1", ""},
      {"https://a://b/c", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto status = read_cloud_status(c.base_url, true, *db_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (CloudStatus{true, c.destination, 0})) << c.base_url;
  }
  ASSERT_TRUE(db_->add_receipt({store::ReceiptKind::Text, "h", 0, {}, true}));
  EXPECT_EQ(read_cloud_status("https://h", false, *db_)->receipts, 1u);
  EXPECT_FALSE(read_cloud_status("https://h", false, *db_)->has_key);

  raw_exec("DROP TABLE receipts");
  const auto failed = read_cloud_status("https://h", true, *db_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("storage problem: ")) << failed.error();
}

TEST_F(StoreGlueTest, EveryExchangeIsStoredAndAStoreFailureChangesNoResult) {
  auto receipts = std::make_shared<StoreReceiptSink>(db_);
  CloudClient stored(server->url("/v1"), "sk-test", "asr-x", "llm-x", receipts, options);
  ASSERT_EQ(stored.transcribe(std::vector<float>(8000, 0.0f), "en", {}), std::string("hello"));
  const auto kept = db_->list_receipts(10);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(0).destination, destination());
  EXPECT_EQ(kept->at(0).details, (std::vector<std::string>{"0.5 s of audio", "language hint: en"}));
  EXPECT_TRUE(kept->at(0).ok);

  raw_exec("CREATE TRIGGER refuse BEFORE INSERT ON receipts BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  LogCapture logs;
  EXPECT_EQ(stored.transcribe(std::vector<float>(8000, 0.0f), "en", {}), std::string("hello"));
  const auto warnings = logs.find("could not store a privacy receipt", "murmel_lib::cloud_service");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("error"), "storage problem: disk says no");
  EXPECT_EQ(*db_->count_receipts(), 1u);
}

}  // namespace
}  // namespace mu::cloud::testing
