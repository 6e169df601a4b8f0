#!/usr/bin/env bash
# Page tests: every page under src/ in Debian's Chromium with a stub page bridge.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  echo "page tests: node_modules is missing; run scripts/setup.sh" >&2
  exit 1
fi
# A hung test fails after five minutes instead of holding the run.
exec node --test --test-reporter=spec --test-timeout=300000 tests/pages/
