#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "command_fixture.h"
#include "mu/core/testing/temp_dir.h"
#include "murmel/commands/launcher.h"

namespace murmel::commands {
namespace {

// The desktop's default handler for https, in a private set of desktop
// folders: a script that writes down the address it was given.
TEST(SystemLauncherTest, HandsTheAddressToTheDefaultHandler) {
  mu::core::testing::TempDir dir{"mu-launcher"};
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  const auto script = dir.path() / "opener.sh";
  const auto out = dir.path() / "opened.txt";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
                        << ".tmp' '" << out.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(data / "applications" / "murmel-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=murmel-test-opener.desktop\n";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");

  auto launcher = system_launcher();
  const std::string address = "https://murmel.app/about/?v=0.4.0&os=linux#feedback";
  ASSERT_TRUE(launcher->open_uri(address));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  std::stringstream opened;
  opened << std::ifstream(out).rdbuf();
  EXPECT_EQ(opened.str(), address);

  auto refused = launcher->open_uri("murmel-no-handler:x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace murmel::commands
