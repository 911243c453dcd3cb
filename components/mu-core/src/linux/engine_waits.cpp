#include "mu/core/engine_waits.h"

#include <unistd.h>

#include <cstdlib>

namespace mu::core {

void settle_engine_waits(char** argv) {
  if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY")) return;
  if (setenv("GOMP_SPINCOUNT", kEngineSpinCount, 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: the program runs on with libgomp's own spin count. The
  // variable stays set, so a program this one starts is not asked again.
}

}  // namespace mu::core
