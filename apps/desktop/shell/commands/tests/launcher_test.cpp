#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_fixture.h"
#include "mu/core/engine_waits.h"
#include "mu/core/own_environment.h"
#include "mu/core/testing/process.h"
#include "mu/core/testing/temp_dir.h"
#include "murmel/commands/launcher.h"

namespace murmel::commands {
namespace {

// Makes a script the desktop's default handler for https, in a private set of
// desktop folders under `dir`: `body` runs with the address as $1 and writes
// what it found to `$out.tmp`, which then becomes `out` whole.
std::filesystem::path install_https_handler(const std::filesystem::path& dir, const std::string& body) {
  const auto data = dir / "data";
  const auto config = dir / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  const auto script = dir / "opener.sh";
  const auto out = dir / "opened.txt";
  std::ofstream(script) << "#!/bin/sh\nout='" << out.string() << "'\n" << body << " && mv \"$out.tmp\" \"$out\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(data / "applications" / "murmel-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=murmel-test-opener.desktop\n";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(SystemLauncherTest, HandsTheAddressToTheDefaultHandler) {
  mu::core::testing::TempDir dir{"mu-launcher"};
  const auto out = install_https_handler(dir.path(), "printf '%s' \"$1\" > \"$out.tmp\"");

  auto launcher = system_launcher();
  const std::string address = "https://murmel.app/about/?v=0.4.0&os=linux#feedback";
  ASSERT_TRUE(launcher->open_uri(address));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(read_all(out), address);

  auto refused = launcher->open_uri("murmel-no-handler:x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

constexpr int kLaunched = 30;

// Run by the next test, in a process of its own started as the program is:
// it sets what the program sets for itself, then has the address opened.
TEST(DISABLED_SystemLauncherAsTheProgram, OpensTheAddress) {
  char self[] = "murmel_commands_test", filter[] = "--gtest_filter=Nothing";
  char* argv[] = {self, filter, nullptr};
  mu::core::settle_engine_waits(argv);
  mu::core::set_own_variable("JSC_numberOfGCMarkers", "1");
  mu::core::set_own_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  const char* out = std::getenv("MU_LAUNCHER_OUT");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(system_launcher()->open_uri("https://murmel.app/"));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  std::fflush(nullptr);
  _exit(kLaunched);
}

// The variables the program sets for itself reach the application it opens
// only as the user had set them.
TEST(SystemLauncherTest, TheApplicationGetsTheUsersEnvironmentWithoutTheProgramsOwn) {
  using Values = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Values users;     // set before the program starts
    Values launched;  // of the variables below, what the application sees
  };
  const std::vector<std::string> names = {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY", "JSC_numberOfGCMarkers",
                                          "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"};
  const Row rows[] = {
      {"all the program's own", {}, {}},
      {"all the user's own",
       {{"GOMP_SPINCOUNT", "7"}, {"JSC_numberOfGCMarkers", "2"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}},
       {{"GOMP_SPINCOUNT", "7"}, {"JSC_numberOfGCMarkers", "2"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}}},
      {"the user's wait policy and web view setting",
       {{"OMP_WAIT_POLICY", "passive"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}},
       {{"OMP_WAIT_POLICY", "passive"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}}},
  };
  mu::core::testing::TempDir dir{"mu-launcher-env"};
  const auto out = install_https_handler(dir.path(), "env -0 > \"$out.tmp\"");
  setenv("MU_LAUNCHER_OUT", out.c_str(), 1);
  for (const Row& row : rows) {
    std::filesystem::remove(out);
    const int status = mu::core::testing::child_exit_code([&] {
      for (const std::string& name : names) unsetenv(name.c_str());
      std::vector<std::string> programs;
      for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("MURMEL_")) programs.emplace_back(*e, std::strchr(*e, '=') - *e);
      }
      for (const std::string& name : programs) unsetenv(name.c_str());
      for (const auto& [name, value] : row.users) setenv(name.c_str(), value.c_str(), 1);
      char self[] = "/proc/self/exe", filter[] = "--gtest_filter=DISABLED_SystemLauncherAsTheProgram.*",
           disabled[] = "--gtest_also_run_disabled_tests";
      char* argv[] = {self, filter, disabled, nullptr};
      // Starts the program again when it sets the spin count itself.
      mu::core::settle_engine_waits(argv);
      execv(self, argv);
      return 127;
    });
    ASSERT_EQ(status, kLaunched) << row.name;
    Values launched;
    std::stringstream entries(read_all(out));
    for (std::string entry; std::getline(entries, entry, '\0');) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      EXPECT_FALSE(name.starts_with("MURMEL_")) << row.name << ": " << entry;
      if (std::ranges::find(names, name) != names.end()) launched[name] = entry.substr(eq + 1);
    }
    EXPECT_EQ(launched, row.launched) << row.name;
  }
}

}  // namespace
}  // namespace murmel::commands
