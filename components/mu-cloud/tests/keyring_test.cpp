// The API key in a real Secret Service: each case runs again in a child
// process, inside its own dbus-run-session with an unlocked gnome-keyring, HOME
// and the XDG folders in a fresh folder and no DISPLAY (a locked keyring with a
// display would open a password window). The no-bus case runs without a bus.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mu/cloud/secrets.h"
#include "mu/core/identity.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/process.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"

namespace mu::cloud {
namespace {

namespace fs = std::filesystem;
using core::testing::LogCapture;
using core::testing::on_path;

constexpr const char* kChildVariable = "MU_KEYRING_TEST_CHILD";

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

// Runs the current test in a child process; empty when it passed, else why not.
std::string run_in_child(bool with_keyring) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  core::testing::TempDir dir("murmel-keyring");
  const fs::path root = dir.path();
  for (const char* sub : {"home", "cache", "config", "data", "runtime"}) fs::create_directories(root / sub);
  chmod((root / "runtime").c_str(), 0700);

  std::vector<std::string> env = {
      std::string(kChildVariable) + "=1",
      "HOME=" + (root / "home").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
  };
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LANG"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  std::vector<std::string> argv = {"timeout", "60"};
  if (with_keyring) {
    argv.insert(argv.end(), {"dbus-run-session", "--", "sh", "-c",
                             "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                             "exec \"$0\" \"$1\"",
                             self, filter});
  } else {
    argv.insert(argv.end(), {self, filter});
  }

  const fs::path output = root / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot run the child test";
  int status = 0;
  waitpid(pid, &status, 0);

  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child test failed:\n" + text;
  if (text.find("[  PASSED  ] 1 test") == std::string::npos) return "the child test did not run:\n" + text;
  return {};
}

// In the parent: runs the test in its child and returns; in the child: falls through.
#define MU_RUN_IN_CHILD(with_keyring)                                                                   \
  if (!in_child()) {                                                                                    \
    for (const char* tool : {"timeout", "dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {   \
      if (!on_path(tool)) MU_SKIP_UNLESS_CI(tool << " is not installed");                               \
    }                                                                                                   \
    const std::string failure = run_in_child(with_keyring);                                             \
    EXPECT_TRUE(failure.empty()) << failure;                                                            \
    return;                                                                                             \
  }

// What secret-tool finds under the entry's attributes: the entry as other
// programs see it.
std::string secret_tool_lookup() {
  const std::string command = "secret-tool lookup service '" + std::string(core::kAppIdentifier) + "' user '" +
                              std::string(kApiKeyUser) + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(cannot run secret-tool)";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

TEST(SecretServiceStore, StoresLoadsReplacesAndRemovesTheKey) {
  MU_RUN_IN_CHILD(true);
  LogCapture logs;
  auto store = secret_service_store();
  ASSERT_EQ(store_api_key(*store, "  sk-live-1 ").value_or("failed"), "sk-live-1");
  EXPECT_EQ(load_api_key(*store), "sk-live-1");
  EXPECT_EQ(secret_tool_lookup(), "sk-live-1");

  ASSERT_TRUE(store_api_key(*store, "sk-live-2"));
  EXPECT_EQ(load_api_key(*store), "sk-live-2");

  ASSERT_TRUE(delete_api_key(*store));
  EXPECT_EQ(load_api_key(*store), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(), "");
  EXPECT_TRUE(delete_api_key(*store));
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST(SecretServiceStore, AMissingEntryIsNoKeyWithoutARecord) {
  MU_RUN_IN_CHILD(true);
  LogCapture logs;
  auto store = secret_service_store();
  auto read = store->read(core::kAppIdentifier, kApiKeyUser);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_EQ(load_api_key(*store), std::nullopt);
  EXPECT_TRUE(delete_api_key(*store));
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST(SecretServiceStore, ABlankSecretIsNoKeyAndSpacesAroundAKeyStay) {
  MU_RUN_IN_CHILD(true);
  LogCapture logs;
  auto store = secret_service_store();
  ASSERT_TRUE(store->write(core::kAppIdentifier, kApiKeyUser, "   "));
  EXPECT_EQ(load_api_key(*store), std::nullopt);
  ASSERT_TRUE(store->write(core::kAppIdentifier, kApiKeyUser, " sk-spaced  "));
  EXPECT_EQ(load_api_key(*store), " sk-spaced  ");
  // Another user of the same service is another entry.
  ASSERT_TRUE(store->write(core::kAppIdentifier, "someone-else", "other"));
  EXPECT_EQ(load_api_key(*store), " sk-spaced  ");
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST(SecretServiceStore, WithoutASessionBusWarnsAndGivesNoKey) {
  MU_RUN_IN_CHILD(false);
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  LogCapture logs;
  auto store = secret_service_store();
  EXPECT_EQ(load_api_key(*store), std::nullopt);
  const auto warnings = logs.find("cannot read the stored API key", "murmel_lib::secrets");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].field_text("error").value_or("").empty());

  const auto stored = store_api_key(*store, "sk-nowhere");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("cannot store the key safely: ")) << stored.error();
  EXPECT_EQ(stored.error().find("sk-nowhere"), std::string::npos);
  const auto removed = delete_api_key(*store);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("cannot remove the stored key: ")) << removed.error();
}

}  // namespace
}  // namespace mu::cloud
