#!/usr/bin/env bash
# Builds the fuzz targets in the address and undefined-behaviour sanitizer
# build (build/asan, which scripts/test.sh asan also tests) and runs each for a
# fixed time. Fails when a target crashes, trips a sanitizer or finds a broken
# property; the input is kept in build/asan/fuzz/artifacts/ and its name
# printed at the end.
#
#   scripts/fuzz.sh                    20 seconds per target
#   FUZZ_SECONDS=300 scripts/fuzz.sh   (seconds per target; FUZZ_JOBS: build jobs, default all processors)
#
# Each target's corpus grows in build/asan/fuzz/corpus/<target>/ from run to run,
# seeded from its committed seeds.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

bash scripts/setup.sh
source scripts/ccache-env.sh
bash scripts/build-deps.sh
export MURMEL_DEPS_DIR=${MURMEL_DEPS_DIR:-$here/build/deps}

build=build/asan
out=$build/fuzz
cmake --preset asan >/dev/null

# target  seeds  longest input
targets=(
  "settings_fuzz components/mu-core/fuzz/seeds 8192"
  "manifest_fuzz components/mu-asr/fuzz/seeds-manifest 32768"
  "asr_result_fuzz components/mu-asr/fuzz/seeds-result 4096"
  "onnx_graph_fuzz components/mu-asr/fuzz/seeds-onnx 16384"
  "cloud_answers_fuzz components/mu-cloud/fuzz/seeds 8192"
  "invoke_fuzz apps/desktop/shell/commands/fuzz/seeds 8192"
  "page_message_fuzz apps/desktop/shell/fuzz/seeds 8192"
)
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build" --target "${names[@]}" -j "$jobs"

mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
summary=()
for t in "${targets[@]}"; do
  read -r name seeds max_len <<<"$t"
  exe=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  corpus=$out/corpus/$name
  log=$out/logs/$name.log
  mkdir -p "$corpus"
  echo "-- $name for $seconds s"
  # Inputs found before are kept: only this run's are judged.
  stamp=$(mktemp)
  rc=0
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
  tail -n 25 "$log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$log" | tail -n 1)
  summary+=("$name: ${runs:-?} runs, $(( ${runs:-0} / (${took:-$seconds} > 0 ? ${took:-$seconds} : 1) )) per second")
  found=$(find "$out/artifacts" -name "$name-*" -newer "$stamp" -type f)
  rm -f "$stamp"
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    failed+=("$name (exit $rc, log $log)")
    for f in $found; do failed+=("  input: $f"); done
  fi
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzing FAILED"
  printf '%s\n' "${failed[@]}"
  exit 1
fi
