#!/usr/bin/env bash
# Sets up if needed, builds, brings up a private headless desktop and runs every test:
# the native tests through ctest, then the page tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELD_CMAKE_ARGS="${PELD_CMAKE_ARGS:-} -DPELD_WERROR=ON" "$here/scripts/build.sh"

source "$here/scripts/desktop-up.sh"
trap desktop_down EXIT
desktop_up

status=0
ctest --test-dir "$here/build" -j"$(nproc)" --output-on-failure --timeout 300 || status=$?
if [ -f "$here/tests/pages/run.sh" ]; then
  bash "$here/tests/pages/run.sh" || status=1
fi
exit $status
