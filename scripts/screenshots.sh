#!/usr/bin/env bash
# Takes the screenshots of the main window in light and in dark on a private
# desktop (the road harness) and writes them into docs/:
#   docs/main-window-light.png, docs/main-window-dark.png
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
export MURMEL_DEPS_DIR=${MURMEL_DEPS_DIR:-$here/build/deps}
cmake --preset default >/dev/null
cmake --build --preset default -j "${MU_JOBS:-$(nproc)}" --target desktop_roads_test
mkdir -p docs
MU_SCREENSHOT_DIR="$here/docs" build/default/tests/roads/desktop_roads_test \
  --gtest_also_run_disabled_tests --gtest_filter='Road.DISABLED_MainWindowScreenshots'
ls -l docs/main-window-light.png docs/main-window-dark.png
