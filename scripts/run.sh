#!/usr/bin/env bash
# Sets up if needed, builds and starts Peld. Without a display it starts on a private
# headless desktop (Xvfb), so it also runs on a server. Without a configured speech gateway
# it starts the local speech gateway and identity service beside it and stops them after.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Only what this script starts: the program and the two local services (scripts/test.sh
# builds the tests and benchmarks).
"$here/scripts/build.sh" peld local_identity local_gateway
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}

cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
}
trap cleanup EXIT

# A gateway is configured by PELD_GATEWAY_URL (the environment, or the .env file the
# program reads: the first one in this folder or above) or by a build default other than
# the placeholder the repository ships.
gateway_configured() {
  [ -n "${PELD_GATEWAY_URL+set}" ] && return 0
  local dir=$PWD
  while :; do
    if [ -f "$dir/.env" ]; then
      grep -Eq '^[[:space:]]*(export[[:space:]]+)?PELD_GATEWAY_URL[[:space:]]*=' "$dir/.env" && return 0
      break
    fi
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
  done
  local default
  default=$(sed -n 's/^PELD_DEFAULT_GATEWAY_URL:STRING=//p' "$here/build/CMakeCache.txt")
  [ -n "$default" ] && [ "$default" != "https://gateway.invalid:443" ]
}

# Starts a local service; sets `service_url` from the first line it prints.
start_service() {
  local name=$1; shift
  local out="$runtime/$name.out"
  # The service writes its own log, for the user's eyes only, as the program does; what
  # else reaches standard error (a crash) goes to the same file, created likewise.
  (umask 077 && exec "$@" --log-file "$logs/$name.log" >"$out" 2>>"$logs/$name.log") &
  local pid=$!
  cleanups+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")
  local i
  for i in $(seq 200); do
    service_url=$(sed -n 's/.* listening on //p' "$out")
    [ -n "$service_url" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "peld: $name did not start; see $logs/$name.log" >&2
  exit 1
}

if ! gateway_configured; then
  runtime=$(mktemp -d /tmp/peld-local.XXXXXX)
  cleanups+=("rm -rf '$runtime'")
  logs="$HOME/Library/Logs/Peld"
  mkdir -p "$logs"
  start_service local-identity "$here/build/local_identity"
  identity_url=$service_url
  start_service local-gateway "$here/build/local_gateway" --identity-url "$identity_url"
  export PELD_GATEWAY_URL=$service_url PELD_IDENTITY_URL=$identity_url PELD_SECURE_TOKEN_URL=$identity_url
  echo "peld: no speech gateway configured, so local services run beside it (speech gateway $PELD_GATEWAY_URL, identity service $identity_url, logs in $logs); to use real services set PELD_GATEWAY_URL and FIREBASE_API_KEY (README, Configuration)"
fi

if [ -z "${DISPLAY:-}" ]; then
  source "$here/scripts/desktop-up.sh"
  cleanups+=(desktop_down)
  desktop_up
  echo "peld: no display; running on headless display $DISPLAY"
fi
exec_status=0
"$here/build/peld" "$@" || exec_status=$?
exit $exec_status
