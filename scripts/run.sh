#!/usr/bin/env bash
# Sets up if needed, builds and starts Peld. Without a display it starts on a private
# headless desktop (Xvfb), so it also runs on a server.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/build.sh"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
if [ -z "${DISPLAY:-}" ]; then
  source "$here/scripts/desktop-up.sh"
  trap desktop_down EXIT
  desktop_up
  echo "peld: no display; running on headless display $DISPLAY"
fi
exec_status=0
"$here/build/peld" "$@" || exec_status=$?
exit $exec_status
