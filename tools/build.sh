#!/usr/bin/env bash
# Installs the packages, builds the dependencies (cached) and cross-builds the project.
#   tools/build.sh [build-dir]      (default: build)
# Prints nothing but progress; the run tree is <build-dir>/run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/tools/install-packages.sh"
deps=$(bash "$root/tools/build-deps.sh" | tail -n 1)

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/sorvel-ccache}
# Paths relative to the checkout, so that another checkout or worktree of the same tree
# reuses the cached objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=${SORVEL_BUILD_TYPE:-RelWithDebInfo} \
  -DCMAKE_PREFIX_PATH="$deps" -DSORVEL_DEPS_DIR="$deps" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
