#!/usr/bin/env bash
# Sets up the machine, builds Murmel and starts it. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/setup.sh
source scripts/ccache-env.sh
bash scripts/build-deps.sh
export MURMEL_DEPS_DIR=${MURMEL_DEPS_DIR:-$here/build/deps}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target murmel
exec build/default/apps/desktop/murmel "$@"
