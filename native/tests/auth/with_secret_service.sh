#!/bin/bash
# Runs a command beside a real Secret Service (gnome-keyring) on a private D-Bus session bus,
# never the user's: with_secret_service.sh [--no-keyring|--locked] -- command [args...]
#   (default)     an unlocked login keyring
#   --no-keyring  the bus alone: no Secret Service answers
#   --locked      a login keyring that stays locked (started with the wrong password)
set -euo pipefail

mode=unlocked
case "${1:-}" in
  --no-keyring) mode=none; shift ;;
  --locked) mode=locked; shift ;;
esac
[ "${1:-}" = "--" ] && shift

ss_dbus() {
  dbus-send --session --print-reply=literal --reply-timeout=5000 --dest="$1" "$2" "$3" "${@:4}"
}

ss_up() {
  SS_DIR=$(mktemp -d /tmp/secretsvc.XXXXXX)
  mkdir -m 700 "$SS_DIR/run"
  export HOME=$SS_DIR/home
  mkdir -p -m 700 "$HOME"
  export XDG_RUNTIME_DIR=$SS_DIR/run
  export XDG_DATA_HOME=$HOME/.local/share
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK SECRET_BACKEND
  SS_PASSWORD=${SS_PASSWORD:-ci-keyring-password}
  # No <servicedir>: nothing is ever activated on this bus, so no locked keyring daemon or
  # password prompt can appear behind the test's back.
  cat >"$SS_DIR/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
  dbus-daemon --config-file="$SS_DIR/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$SS_DIR/bus.addr" 2>"$SS_DIR/dbus.log" &
  SS_DBUS_PID=$!
  local i
  for i in $(seq 250); do [ -s "$SS_DIR/bus.addr" ] && break; sleep 0.02; done
  if [ ! -s "$SS_DIR/bus.addr" ]; then
    echo "dbus-daemon did not start:" >&2; cat "$SS_DIR/dbus.log" >&2; return 1
  fi
}

ss_start_keyring() {  # ss_start_keyring [expect-locked]
  printf %s "$SS_PASSWORD" | gnome-keyring-daemon --unlock --foreground --components=secrets \
    >>"$SS_DIR/gkd.out" 2>>"$SS_DIR/gkd.log" &
  SS_GKD_PID=$!
  local i locked=''
  for i in $(seq 250); do
    [ "$(ss_dbus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
         string:org.freedesktop.secrets 2>/dev/null)" = "   boolean true" ] && break
    kill -0 "$SS_GKD_PID" 2>/dev/null || break
    sleep 0.02
  done
  locked=$(ss_dbus org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
           org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>&1) || true
  local want="boolean false"
  [ "${1:-}" = expect-locked ] && want="boolean true"
  case "$locked" in
    *"$want"*) ;;
    *) echo "Secret Service not in the expected state ($want): $locked" >&2; cat "$SS_DIR/gkd.log" >&2; return 1 ;;
  esac
}

ss_stop_keyring() {
  if [ -n "${SS_GKD_PID:-}" ]; then
    kill "$SS_GKD_PID" 2>/dev/null || true
    wait "$SS_GKD_PID" 2>/dev/null || true
    SS_GKD_PID=
  fi
}

ss_teardown() {
  ss_stop_keyring
  if [ -n "${SS_DBUS_PID:-}" ]; then
    kill "$SS_DBUS_PID" 2>/dev/null || true
    wait "$SS_DBUS_PID" 2>/dev/null || true
    SS_DBUS_PID=
  fi
  if [ -n "${SS_DIR:-}" ]; then rm -rf "$SS_DIR"; SS_DIR=; fi
}

trap ss_teardown EXIT
ss_up
case "$mode" in
  unlocked) ss_start_keyring ;;
  locked)
    # Create the login keyring with one password, then start again with another.
    ss_start_keyring
    ss_stop_keyring
    SS_PASSWORD=not-the-keyring-password ss_start_keyring expect-locked
    ;;
  none) ;;
esac
status=0
"$@" || status=$?
exit "$status"
