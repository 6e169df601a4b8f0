#!/usr/bin/env bash
# The data pages' open times in the real program on a private headless desktop (see
# bench/data_pages.js).   Usage: bench/data_pages.sh [runs]   (build first: scripts/build.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/scripts/desktop-up.sh"
trap desktop_down EXIT
desktop_up
node "$here/bench/data_pages.js" "$@"
