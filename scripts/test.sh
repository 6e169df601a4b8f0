#!/usr/bin/env bash
# Sets up if needed, builds, brings up a private headless desktop and runs every test: the
# native tests through ctest, the same tests again built with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan/), then the page tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELD_CMAKE_ARGS="${PELD_CMAKE_ARGS:-} -DPELD_WERROR=ON" "$here/scripts/build.sh"
PELD_BUILD_DIR="$here/build-asan" PELD_CMAKE_ARGS="${PELD_CMAKE_ARGS:-} -DPELD_WERROR=ON -DPELD_SANITIZE=ON -DPELD_BENCHMARKS=OFF" \
  "$here/scripts/build.sh"

source "$here/scripts/desktop-up.sh"
trap desktop_down EXIT
desktop_up

status=0
ctest --test-dir "$here/build" -j"$(nproc)" --output-on-failure --timeout 300 || status=$?

# Every process of the sanitizer run writes its reports to files here, the program started
# by the end-to-end tests included (a test may not look at how its child ended), and any
# report fails the run.
source "$here/scripts/sanitizers.sh"
sanitizers_env "$PELD_DESKTOP_DIR/sanitizer-reports"
# Left out: the applications tables, which spend their minutes starting browsers, an editor
# and clipboard managers that are not instrumented, on the program's paths that the other
# end-to-end tests run here (the paste's own steps run here in the paste desktop tests).
ctest --test-dir "$here/build-asan" -j"$(nproc)" --output-on-failure --timeout 600 \
  -E 'ApplicationsEndToEnd' \
  || status=$?
sanitizers_report "$PELD_DESKTOP_DIR/sanitizer-reports" || status=1
sanitizers_env_off

if [ -f "$here/tests/pages/run.sh" ]; then
  bash "$here/tests/pages/run.sh" || status=1
fi
exit $status
