#include "mu/core/engine_waits.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace mu::core {

void settle_engine_waits(char** argv) {
  if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY")) return;
  // The program's own path, not /proc/self/exe: the process takes its name
  // (what ps and pkill see) from the file it runs.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (setenv("GOMP_SPINCOUNT", kEngineSpinCount, 1) != 0) return;
  execv(self, argv);
  // Still here: the program runs on with libgomp's own spin count. The
  // variable stays set, so a program this one starts is not asked again.
}

}  // namespace mu::core
