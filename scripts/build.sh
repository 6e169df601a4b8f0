#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
jobs=$(nproc)
cmake -S "$here/native" -B "$here/build" -G Ninja ${PELD_CMAKE_ARGS:-} >/dev/null
cmake --build "$here/build" -j"$jobs"
