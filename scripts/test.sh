#!/usr/bin/env bash
# Sets up the machine, builds Murmel and runs its tests.
#
#   scripts/test.sh           the normal build (build/default)
#   scripts/test.sh asan      the same tests under the address and undefined-behaviour sanitizers
#   scripts/test.sh tsan      the threaded components' tests under the thread sanitizer
#
# Extra arguments after the preset go to ctest (for example -R mu_store).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
preset=${1:-default}
shift || true

bash scripts/setup.sh
source scripts/ccache-env.sh
bash scripts/build-deps.sh
export MURMEL_DEPS_DIR=${MURMEL_DEPS_DIR:-$here/build/deps}

jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
