#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or into
# $PELD_BUILD_DIR): the targets given as arguments, or everything (tests and benchmarks too).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build_dir=${PELD_BUILD_DIR:-$here/build}
jobs=$(nproc)
cmake -S "$here/native" -B "$build_dir" -G Ninja ${PELD_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j"$jobs" "${targets[@]}"
