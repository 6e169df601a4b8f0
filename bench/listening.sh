#!/usr/bin/env bash
# What holding the dictation key costs. On a private headless desktop, against the fake
# gateway (build/fake_gateway), each run:
#   - starts Peld, lets its start-up settle, holds the dictation key (XTest), and counts the
#     CPU time of the whole process tree (every web engine process included) while it
#     listens, per second of audio; also the main process alone and the rest of the tree;
#   - then runs its floor for as long: the program's own capture and gateway streaming
#     without windows (build/bench/capture_stream).
# Usage: bench/listening.sh [runs] [seconds held]   (build first: scripts/build.sh; another
# build folder through PELD_BUILD_DIR)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
held=${2:-10}
build=${PELD_BUILD_DIR:-$here/build}
source "$here/scripts/desktop-up.sh"
work=$(mktemp -d)
gw_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null || true
  rm -rf "$work"
  desktop_down
}
trap cleanup EXIT
desktop_up

tree_pids() {  # the process and all its descendants
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/${pids[$i]}/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
# Each thread of the given processes with its CPU time in ns (the scheduler's own count), and
# the CPU time they used since such a snapshot: threads alive at both ends count their
# difference, threads started since count whole, threads ended since count nothing.
thread_ns() { for p in "$@"; do grep -H '' /proc/$p/task/*/schedstat 2>/dev/null; done | awk -F'[: ]' '{print $1, $2}'; }
cpu_since() { local snap=$1; shift
  thread_ns "$@" | awk 'NR == FNR { a[$1] = $2; next } { d += $2 - ($1 in a ? a[$1] : 0) } END { printf "%.0f", d }' "$snap" -; }
per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / 1e6 / s }'; }
wait_for() {  # wait_for FILE TEXT [tries of 10 ms]
  local i
  for i in $(seq "${3:-3000}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  return 1
}

"$build/fake_gateway" >"$work/gateway.out" 2>/dev/null &
gw_pid=$!
wait_for "$work/gateway.out" "http://" || { echo "the fake gateway did not start" >&2; exit 1; }
gw_url=$(grep -o 'http://[^ ]*' "$work/gateway.out" | head -1)

echo "dictation key held ${held} s; CPU per second of audio"
for run in $(seq "$runs"); do
  echo "run $run:"
  home=$(mktemp -d); log="$home/Library/Logs/Peld/peld.log"
  HOME=$home XDG_DATA_HOME=$home/data PELD_GATEWAY_URL=$gw_url PELD_LOG=info,peld::shell=debug \
    "$build/peld" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    n=$(grep -c "loaded its page (ok)" "$log" 2>/dev/null || true)
    [ "${n:-0}" -ge 2 ] && break
    sleep 0.01
  done
  sleep 6  # past the start-up and its ready flash
  xdotool keydown Control_R
  if wait_for "$log" "Session active - listening"; then
    # shellcheck disable=SC2046
    thread_ns $(tree_pids "$pid") >"$work/snap"; t0=$(date +%s%N)
    sleep "$held"
    # shellcheck disable=SC2046
    all=$(cpu_since "$work/snap" $(tree_pids "$pid")); main=$(cpu_since "$work/snap" "$pid"); t1=$(date +%s%N)
    xdotool keyup Control_R
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')
    printf '  peld  tree %s ms/s | main process %s ms/s | web engine processes %s ms/s\n' \
      "$(per_s "$all" "$s")" "$(per_s "$main" "$s")" "$(per_s $((all - main)) "$s")"
    wait_for "$log" "Session cleaned up" 2000 || true
  else
    xdotool keyup Control_R
    echo "  peld  never listened"
  fi
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  rm -rf "$home"

  out=$("$build/bench/capture_stream" "$held" "$gw_url" 2>&1 || true)
  ms=$(echo "$out" | sed -n 's/^capture and stream: \([0-9]*\) ms CPU in \([0-9.]*\) s.*/\1 \2/p')
  if [ -n "$ms" ]; then
    set -- $ms
    printf '  floor capture and stream %s ms/s\n' "$(awk -v c="$1" -v s="$2" 'BEGIN { printf "%.0f", c / s }')"
  else
    echo "  floor failed: $out"
  fi
done
