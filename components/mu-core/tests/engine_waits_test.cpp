#include "mu/core/engine_waits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mu/core/own_environment.h"
#include "mu/core/testing/process.h"

namespace mu::core {
namespace {

// Exit codes that only the intended path gives: a test program started again
// with the wrong cases, or none, exits with 0 or 1.
constexpr int kStartedAgain = 40, kNotStartedAgain = 41, kWrongSetting = 42;

std::size_t environment_size() {
  std::size_t n = 0;
  for (char** e = environ; *e; ++e) ++n;
  return n;
}

TEST(EngineWaits, TheProgramStartsAgainInItsOwnProcessWithTheSpinCountSet) {
  const int status = testing::child_exit_code([] {
    unsetenv("GOMP_SPINCOUNT");
    unsetenv("OMP_WAIT_POLICY");
    setenv("MU_ENGINE_WAITS_PID", std::to_string(getpid()).c_str(), 1);
    // Set once empty first, so that the size it holds counts itself.
    setenv("MU_ENGINE_WAITS_ENV_SIZE", "", 1);
    setenv("MU_ENGINE_WAITS_ENV_SIZE", std::to_string(environment_size()).c_str(), 1);
    // The new run of this test program runs only the check below.
    char self[] = "mu_core_test", filter[] = "--gtest_filter=DISABLED_EngineWaitsAgain.*",
         disabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter, disabled, nullptr};
    settle_engine_waits(argv);
    return kNotStartedAgain;
  });
  EXPECT_EQ(status, kStartedAgain);
}

// The second run, started by the test above.
TEST(DISABLED_EngineWaitsAgain, SeesTheSpinCountInTheSameProcess) {
  const char* pid = std::getenv("MU_ENGINE_WAITS_PID");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(std::to_string(getpid()), pid);
  // Under its own name, as ps and pkill see it.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "mu_core_test");
  ASSERT_NE(std::getenv("GOMP_SPINCOUNT"), nullptr);
  EXPECT_STREQ(std::getenv("GOMP_SPINCOUNT"), kEngineSpinCount);

  // First thing in main, as in the first run: now it only takes note that
  // the spin count is the program's own, and leaves nothing behind for the
  // programs this one starts.
  char self[] = "mu_core_test", filter[] = "--gtest_filter=Nothing";
  char* argv[] = {self, filter, nullptr};
  settle_engine_waits(argv);
  EXPECT_STREQ(std::getenv("GOMP_SPINCOUNT"), kEngineSpinCount);
  EXPECT_EQ(own_variables(), std::vector<std::string>{"GOMP_SPINCOUNT"});
  const char* size = std::getenv("MU_ENGINE_WAITS_ENV_SIZE");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(environment_size(), std::stoul(size) + 1);  // GOMP_SPINCOUNT
  if (::testing::Test::HasFailure()) return;
  std::fflush(nullptr);
  _exit(kStartedAgain);
}

TEST(EngineWaits, AUsersOwnSettingIsKept) {
  for (const char* name : {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}) {
    const int status = testing::child_exit_code([name] {
      unsetenv("GOMP_SPINCOUNT");
      unsetenv("OMP_WAIT_POLICY");
      setenv(name, "7", 1);
      char self[] = "mu_core_test", filter[] = "--gtest_filter=Nothing";
      char* argv[] = {self, filter, nullptr};
      settle_engine_waits(argv);
      // Returned without starting again, with the setting as it was and not
      // counted as the program's own.
      const char* spin = std::getenv("GOMP_SPINCOUNT");
      const bool as_it_was = std::string(spin ? spin : "") == (std::string(name) == "GOMP_SPINCOUNT" ? "7" : "");
      return as_it_was && own_variables().empty() ? kNotStartedAgain : kWrongSetting;
    });
    EXPECT_EQ(status, kNotStartedAgain) << name;
  }
}

}  // namespace
}  // namespace mu::core
