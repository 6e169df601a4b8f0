#!/usr/bin/env bash
# Starts Peld on a private headless desktop, then its floor (bench's bare_engine: one web
# engine window with the same engine settings and nothing else), one after the other, and
# prints for each:
#   - time from launch until its windows have loaded their pages,
#   - memory after 10 s idle: PSS and private memory summed over the whole process tree
#     (every web engine process included), and the main process's own PSS, private memory
#     and thread count,
#   - CPU time used by the tree in 10 s of idle, counted from 5 s after the windows loaded (the
#     program's start-up work, its "ready" flash included, is over by then), and again in
#     10 s counted from 60 s after (what the engine keeps doing once everything has settled).
# Usage: bench/startup.sh [runs]   (build first: scripts/build.sh; another build folder
# through PELD_BUILD_DIR)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
build=${PELD_BUILD_DIR:-$here/build}
source "$here/scripts/desktop-up.sh"
trap desktop_down EXIT
desktop_up

tree_pids() {  # the process and all its descendants
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/${pids[$i]}/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
# kB of one smaps_rollup field pattern, for the given processes.
mem_kb() { local pat=$1 t=0 v; shift; for p in "$@"; do
  v=$(awk -v pat="$pat" '$1 ~ pat {s += $2} END {print s + 0}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
  t=$((t + ${v:-0})); done; echo $t; }
# Each thread of the tree with its CPU time in ns (the scheduler's own count, finer than the
# clock ticks of /proc/PID/stat), and the CPU time the tree used since such a snapshot:
# threads alive at both ends count their difference, threads started since count whole,
# threads ended since count nothing.
thread_ns() { for p in $(tree_pids "$1"); do grep -H '' /proc/$p/task/*/schedstat 2>/dev/null; done |
  awk -F'[: ]' '{print $1, $2}'; }
cpu_since() { thread_ns "$2" | awk 'NR == FNR { a[$1] = $2; next } { d += $2 - ($1 in a ? a[$1] : 0) } END { printf "%.0f", d }' "$1" -; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
# measure NAME PID START_NS LOADED_MS
measure() {
  local name=$1 pid=$2 loaded=$3 early late tree snap
  snap=$(mktemp)
  sleep 5
  thread_ns "$pid" >"$snap"
  sleep 10
  early=$(cpu_since "$snap" "$pid")
  tree=$(tree_pids "$pid")
  local memory
  # shellcheck disable=SC2086
  memory=$(printf 'tree: PSS %s MB, private %s MB, %d processes | main: PSS %s MB, private %s MB, %s threads' \
    "$(mb "$(mem_kb '^Pss:' $tree)")" "$(mb "$(mem_kb '^Private_' $tree)")" "$(echo $tree | wc -w)" \
    "$(mb "$(mem_kb '^Pss:' "$pid")")" "$(mb "$(mem_kb '^Private_' "$pid")")" "$(awk '/^Threads:/ {print $2}' /proc/$pid/status)")
  sleep 45
  thread_ns "$pid" >"$snap"
  sleep 10
  late=$(cpu_since "$snap" "$pid")
  rm -f "$snap"
  printf '  %-5s windows loaded in %s ms | %s | CPU in 10 s idle: %s ms from 5 s, %s ms from 60 s\n' \
    "$name" "${loaded:-timeout}" "$memory" "$(ms "$early")" "$(ms "$late")"
}

for run in $(seq "$runs"); do
  echo "run $run:"
  home=$(mktemp -d); log="$home/Library/Logs/Peld/peld.log"
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data PELD_LOG=info,peld::shell=debug "$build/peld" >/dev/null 2>&1 &
  pid=$!
  loaded=""
  for _ in $(seq 3000); do
    n=$(grep -c "loaded its page (ok)" "$log" 2>/dev/null || true)
    if [ "${n:-0}" -ge 2 ]; then loaded=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.01
  done
  measure peld "$pid" "$loaded"
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  rm -rf "$home"

  out=$(mktemp)
  start=$(date +%s%N)
  "$build/bench/bare_engine" >"$out" 2>/dev/null &
  pid=$!
  loaded=""
  for _ in $(seq 3000); do
    if grep -q loaded "$out"; then loaded=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.01
  done
  measure floor "$pid" "$loaded"
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  rm -f "$out"
done
