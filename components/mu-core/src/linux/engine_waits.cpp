#include "mu/core/engine_waits.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "own_environment_internal.h"

namespace mu::core {
namespace {

// Set beside GOMP_SPINCOUNT for the run started again: the spin count is then
// the program's own, not the user's. Taken out of the environment at once, so
// nothing the program starts sees it.
constexpr const char* kSpinCountIsOwn = "MURMEL_OWN_GOMP_SPINCOUNT";

}  // namespace

void settle_engine_waits(char** argv) {
  if (std::getenv(kSpinCountIsOwn)) {
    unsetenv(kSpinCountIsOwn);
    if (std::getenv("GOMP_SPINCOUNT")) count_own_variable("GOMP_SPINCOUNT");
    return;
  }
  if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY")) return;
  // The program's own path, not /proc/self/exe: the process takes its name
  // (what ps and pkill see) from the file it runs.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (setenv("GOMP_SPINCOUNT", kEngineSpinCount, 1) != 0 || setenv(kSpinCountIsOwn, "1", 1) != 0) {
    unsetenv("GOMP_SPINCOUNT");
    return;
  }
  execv(self, argv);
  // Still here: the program runs on with libgomp's own spin count and the
  // environment it came with.
  unsetenv("GOMP_SPINCOUNT");
  unsetenv(kSpinCountIsOwn);
}

}  // namespace mu::core
