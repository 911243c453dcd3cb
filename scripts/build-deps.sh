#!/usr/bin/env bash
# Builds the engine libraries (ggml, whisper, llama; third_party/CMakeLists.txt)
# once and installs them into a prefix that the normal build, the sanitizer builds
# and other worktrees share. Does nothing when the prefix is already up to date.
#
#   MURMEL_DEPS_DIR   the prefix (default: <repo>/build/deps); the build folder sits beside it
#   CC, CXX           the compilers, as for CMake
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

prefix=${MURMEL_DEPS_DIR:-$here/build/deps}
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac
build_dir=$prefix.build
stamp_name=.murmel-engines-stamp

if [ ! -f "$here/third_party/node_modules/nodejs-whisper/package.json" ]; then
  echo "build-deps: the npm packages are missing in third_party/node_modules: run scripts/setup.sh" >&2
  exit 1
fi

# The key: what third_party/deps-key.cmake hashes, plus the compiler and the
# processor that GGML_NATIVE tunes for.
cc=${CC:-cc}
cxx=${CXX:-c++}
source_key=$(cmake -P "$here/third_party/deps-key.cmake")
toolchain_key=$( { "$cc" --version; "$cxx" --version; "$cc" -march=native -Q --help=target 2>/dev/null || true; } |
                 sha256sum | cut -d' ' -f1)
key="source=$source_key toolchain=$toolchain_key"

up_to_date() { [ -f "$prefix/$stamp_name" ] && [ "$(cat "$prefix/$stamp_name")" = "$key" ]; }

if up_to_date; then
  echo "build-deps: $prefix is up to date"
  exit 0
fi

# Worktrees sharing one prefix may get here together: one builds, the others wait.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if up_to_date; then
  echo "build-deps: $prefix is up to date"
  exit 0
fi

# The prefix is replaced whole: never remove a folder this script did not fill.
if [ -e "$prefix" ] && [ ! -f "$prefix/murmel-engines.cmake" ] && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
  echo "build-deps: $prefix exists and holds something else: set MURMEL_DEPS_DIR to another folder" >&2
  exit 1
fi

# ccache keeps its cache outside the clone, shared by other clones and worktrees.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  source "$here/scripts/ccache-env.sh"
fi

echo "build-deps: building the engines into $prefix"
started=$SECONDS
staging=$prefix.new
rm -rf "$staging"
CC=$cc CXX=$cxx cmake --fresh -S "$here/third_party" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" "${launcher[@]}"
cmake --build "$build_dir" -j "$(nproc)"
cmake --install "$build_dir"
echo "$key" >"$staging/$stamp_name"

# Swap the finished prefix in whole, so no build ever sees half of one.
rm -rf "$prefix"
mv "$staging" "$prefix"
echo "build-deps: done in $((SECONDS - started)) s"
