#!/usr/bin/env bash
# Builds the fuzz targets under the address and undefined-behaviour sanitizers
# (build/fuzz) and runs each for a fixed time. Fails when a target crashes or
# finds a broken round trip; the input is left in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh           60 seconds in all
#   FUZZ_SECONDS=600 scripts/fuzz.sh   (FUZZ_JOBS: build jobs, default all processors)
#
# The corpus grows in build/fuzz/corpus/ from run to run, seeded from each
# target's fuzz/seeds/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/setup.sh
bash scripts/build-deps.sh
export MURMEL_DEPS_DIR=${MURMEL_DEPS_DIR:-$here/build/deps}

build=build/fuzz
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DMURMEL_DEPS_DIR="$MURMEL_DEPS_DIR" \
  -DMU_BUILD_FUZZ=ON -DMU_BUILD_BENCH=OFF -DMU_SANITIZE="address;undefined" >/dev/null

# target  seeds
targets=(
  "settings_fuzz components/mu-core/fuzz/seeds"
)
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build" --target "${names[@]}" -j "$jobs"

per_target=$(( seconds / ${#targets[@]} ))
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  name=${t%% *}
  seeds=${t#* }
  exe=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  echo "-- $name for $per_target s"
  "$exe" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$corpus" "$seeds"
done
