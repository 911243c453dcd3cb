// The real platform record: the inserter's tuning, and the online glue (the
// address rule, the key through the shell's credential interface, and the two
// online cells in step).

#include "murmel/linux_platform.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mu/cloud/secrets.h"
#include "mu/cloud/testing/fake_credential_store.h"
#include "mu/core/identity.h"
#include "mu/core/testing/fake_ports.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "mu/insert/inserter.h"
#include "mu/store/database.h"

namespace murmel {
namespace {

// The tests compare these refusal texts in full, so a change of wording in the address check has
// to be made here too.
constexpr std::string_view kInternet =
    "use https:// for a service on the internet; http:// is only allowed on this computer or your own network";
constexpr std::string_view kNoHost = "the service address has no host name";
constexpr std::string_view kNeedsHttps = "the service address must start with https://";

// Reading a member as a bool tells only that something is set and calls nothing, so this test
// needs neither a display nor a credential store of its own.
TEST(LinuxPlatformTest, EverySeamIsFilled) {
  const Platform platform = linux_platform();
  EXPECT_TRUE(platform.spawn_audio);
  EXPECT_TRUE(platform.make_inserter);
  EXPECT_TRUE(platform.start_hotkey);
  EXPECT_TRUE(platform.make_labeller);
  EXPECT_TRUE(platform.credentials);
  EXPECT_TRUE(platform.online.hybrid && platform.online.refresh && platform.online.make_client &&
              platform.online.load_api_key && platform.online.delete_api_key && platform.online.check_service_address);
  EXPECT_FALSE(platform.engine_loader);
}

TEST(LinuxPlatformTest, TheInserterGetsTheWholeTuning) {
  using namespace std::chrono_literals;
  if (!mu::hotkey::testing::XvfbServer::available()) MU_SKIP_UNLESS_CI("Xvfb is missing");
  // Held to the end of the test: locals are destroyed in reverse order, so the inserter goes
  // before the X server it was made under.
  auto x = mu::hotkey::testing::XvfbServer::start();
  ASSERT_TRUE(x) << x.error();
  const InserterTuning tuning{.restore_delay = 120ms, .modifier_wait = 30ms, .prefer_paste = false};
  auto inserter = linux_platform().make_inserter(tuning);
  // The settings are visible only on the concrete class; the cast gives null if the factory
  // returns another type, hence the assertion before the first use.
  const auto* real = dynamic_cast<const mu::insert::WindowsInserter*>(inserter.get());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->settings().restore_delay, 120ms);
  EXPECT_EQ(real->settings().modifier_wait, 30ms);
  EXPECT_FALSE(real->settings().prefer_paste);
  // The tuning above does not name this setting, so it has to come out switched on without being
  // asked for.
  EXPECT_TRUE(real->settings().restore_clipboard);
}

TEST(CloudGlueTest, ChecksServiceAddresses) {
  const OnlineGlue glue = cloud_glue();
  struct Case {
    std::string address;
    std::expected<std::string, std::string> result;
  };
  const auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
  const std::vector<Case> cases = {
      {"  https://host/api//  ", "https://host/api"},
      {"https://", refused(kNoHost)},
      {"https:///", refused(kNoHost)},
      {"https:///api", refused(kNoHost)},
      {"http://", refused(kNeedsHttps)},
      {"ftp://host", refused(kNeedsHttps)},
      {"HTTPS://host", refused(kNeedsHttps)},
      {"", refused(kNeedsHttps)},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      {"http://10.1.2.3", "http://10.1.2.3"},
      {"http://172.16.0.5/api", "http://172.16.0.5/api"},
      {"http://192.168.1.20:1234", "http://192.168.1.20:1234"},
      {"http://nas.local", "http://nas.local"},
      {"http://Box.LAN", "http://Box.LAN"},
      {"http://user@localhost", "http://user@localhost"},
      {"http://172.32.0.5", refused(kInternet)},
      {"http://192.169.0.1", refused(kInternet)},
      {"http://printer", refused(kInternet)},
      {"http://a.10.example", refused(kInternet)},
      {"http://[::1]:8080", refused(kInternet)},
      // Both pass a reading of the text alone, yet libcurl connects to a public host.
      {"http://evil.example#@localhost", refused("the service address cannot hold a query or a fragment")},
      {"http://010.1.2.3", refused(kInternet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto checked = glue.check_service_address(c.address);
    // The prefix keeps the two outcomes apart once both are plain strings: an address returned as
    // accepted can't match an expected refusal, and a failure prints the text itself.
    EXPECT_EQ(checked ? *checked : "refused: " + checked.error(), c.result ? *c.result : "refused: " + c.result.error());
  }
}

TEST(CloudGlueTest, KeyThroughTheShellsCredentialInterface) {
  // Two views of one object: the glue gets the plain interface, while the test keeps the fake's
  // own type to make it fail and to look at its entries.
  auto fake = std::make_shared<mu::cloud::testing::FakeCredentialStore>();
  const std::shared_ptr<CredentialStore> credentials = fake;
  const OnlineGlue glue = cloud_glue();

  EXPECT_EQ(glue.load_api_key(*credentials), std::nullopt);
  // Only the program's own entry holds the key.
  ASSERT_TRUE(credentials->write(mu::core::kAppIdentifier, "someone-else", "sk-other"));
  EXPECT_EQ(glue.load_api_key(*credentials), std::nullopt);
  ASSERT_TRUE(credentials->write(mu::core::kAppIdentifier, mu::cloud::kApiKeyUser, " sk-a "));
  // The key comes back with its spaces, so loading does not trim it.
  EXPECT_EQ(glue.load_api_key(*credentials), " sk-a ");

  fake->fail_with = "locked";
  // A store that fails looks like one without a key when loading, but deleting passes the reason
  // on, because the key may still be there.
  EXPECT_EQ(glue.load_api_key(*credentials), std::nullopt);
  EXPECT_EQ(glue.delete_api_key(*credentials), std::unexpected(std::string("cannot remove the stored key: locked")));
  fake->fail_with.reset();
  ASSERT_TRUE(glue.delete_api_key(*credentials));
  EXPECT_EQ(fake->secret(mu::core::kAppIdentifier, mu::cloud::kApiKeyUser), std::nullopt);
  EXPECT_EQ(fake->secret(mu::core::kAppIdentifier, "someone-else"), "sk-other");
  // The entry is already gone by now; deleting nothing counts as success, so a caller need not
  // check first.
  EXPECT_TRUE(glue.delete_api_key(*credentials));
}

TEST(CloudGlueTest, RefreshKeepsBothCellsInStep) {
  // Declared before the database so that it is destroyed after it, and the file's directory
  // outlives the test's handle.
  mu::core::testing::TempDir dir{"murmel-glue"};
  auto opened = mu::store::open_store(dir.path() / "murmel.db");
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<mu::store::Database> db = std::move(*opened);
  ASSERT_TRUE(db->upsert_dictionary({"mur mel", "Murmel"}));

  auto twins = std::make_shared<OnlineTwins>();
  const OnlineGlue glue = cloud_glue(twins);
  auto shell = std::make_shared<OnlineCell>();
  auto hybrid = glue.hybrid(std::make_unique<mu::core::testing::FakeTranscriber>(), shell);
  ASSERT_TRUE(hybrid);
  // Looked up once and used for all cases, so refresh has to update this same object in place
  // rather than put a new one in the registry.
  const auto twin = twins->twin(*shell);

  struct Case {
    std::string name;
    bool hints;
    mu::core::Processing processing;
    std::optional<std::string> key;
  };
  // The cases share one pair of cells, so their order matters. The second must clear the hints,
  // client and hybrid flag the first left behind, the third sets hints and client again with
  // hybrid still off, and the fourth clears those two while turning hybrid on.
  const std::vector<Case> cases = {
      {"hybrid with hints and a key", true, mu::core::Processing::Hybrid, "sk-a"},
      {"local without hints or key", false, mu::core::Processing::Local, std::nullopt},
      {"hints and a key, local", true, mu::core::Processing::Local, "sk-b"},
      {"an empty key", false, mu::core::Processing::Hybrid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mu::core::Settings settings = mu::core::Settings::defaults();
    settings.cloud.base_url = "https://api.example.com/v1";
    settings.cloud.send_dictionary_hints = c.hints;
    settings.processing = c.processing;
    glue.refresh(*shell, settings, c.key, db);

    const OnlineState mine = shell->read();
    mu::cloud::OnlineState theirs;
    {
      // The state is copied under the lock and compared after its release, so the checks don't
      // hold up other users of the twin.
      std::shared_lock lock(twin->mutex);
      theirs = twin->state;
    }
    // A key that is present but empty counts as no key, as the last case needs.
    const bool with_key = c.key && !c.key->empty();
    EXPECT_EQ(mine.hint_words, c.hints ? std::vector<std::string>{"Murmel"} : std::vector<std::string>{});
    EXPECT_EQ(theirs.hint_words, mine.hint_words);
    EXPECT_EQ(mine.hybrid, c.processing == mu::core::Processing::Hybrid);
    EXPECT_EQ(theirs.flag, mine.hybrid);
    EXPECT_EQ(mine.client != nullptr, with_key);
    EXPECT_EQ(theirs.client.has_value(), with_key);
    if (with_key) {
      EXPECT_EQ(theirs.client->base_url(), "https://api.example.com/v1");
    }
  }
  // A second shell cell has a twin of its own.
  OnlineCell other;
  EXPECT_NE(twins->twin(other), twin);
}

TEST(CloudGlueTest, MakesClientsOnlyForAKeyAndAnAllowedAddress) {
  const OnlineGlue glue = cloud_glue();
  mu::core::CloudSettings cloud;
  cloud.base_url = "https://api.example.com/v1";
  EXPECT_TRUE(glue.make_client("sk-a", cloud, nullptr));
  EXPECT_FALSE(glue.make_client(std::nullopt, cloud, nullptr));
  EXPECT_FALSE(glue.make_client("", cloud, nullptr));
  // The same address that ChecksServiceAddresses sees refused: a valid key must not be enough to
  // get a client for it.
  cloud.base_url = "http://evil.example#@localhost";
  EXPECT_FALSE(glue.make_client("sk-a", cloud, nullptr));
}

}  // namespace
}  // namespace murmel
