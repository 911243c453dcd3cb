#include "mu/core/engine_waits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace mu::core {
namespace {

// Runs `body` in a child process and answers its exit status.
template <class Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(EngineWaits, TheProgramStartsAgainInItsOwnProcessWithTheSpinCountSet) {
  const int status = in_child([] {
    unsetenv("GOMP_SPINCOUNT");
    unsetenv("OMP_WAIT_POLICY");
    setenv("MU_ENGINE_WAITS_PID", std::to_string(getpid()).c_str(), 1);
    // The new run of this test program runs only the check below.
    char self[] = "mu_core_test", filter[] = "--gtest_filter=DISABLED_EngineWaitsAgain.*",
         disabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter, disabled, nullptr};
    settle_engine_waits(argv);
    return 3;  // not started again
  });
  EXPECT_EQ(status, 0);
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
}

TEST(EngineWaits, AUsersOwnSettingIsKept) {
  for (const char* name : {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}) {
    const int status = in_child([name] {
      unsetenv("GOMP_SPINCOUNT");
      unsetenv("OMP_WAIT_POLICY");
      setenv(name, "7", 1);
      char self[] = "mu_core_test", filter[] = "--gtest_filter=Nothing";
      char* argv[] = {self, filter, nullptr};
      settle_engine_waits(argv);
      // Returned without starting again, with the setting as it was.
      const char* spin = std::getenv("GOMP_SPINCOUNT");
      return std::string(spin ? spin : "") == (std::string(name) == "GOMP_SPINCOUNT" ? "7" : "") ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << name;
  }
}

}  // namespace
}  // namespace mu::core
