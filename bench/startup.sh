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
# CPU time in ns of the tree's threads (the scheduler's own count, finer than the clock ticks
# of /proc/PID/stat).
cpu_ns() { local t=0 v; for p in $(tree_pids "$1"); do
  v=$(cat /proc/$p/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'); t=$((t + ${v:-0})); done; echo $t; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
# measure NAME PID START_NS LOADED_MS
measure() {
  local name=$1 pid=$2 loaded=$3 c0 c1 c2 c3 tree
  sleep 5
  c0=$(cpu_ns "$pid")
  sleep 10
  c1=$(cpu_ns "$pid")
  tree=$(tree_pids "$pid")
  local memory
  # shellcheck disable=SC2086
  memory=$(printf 'tree: PSS %s MB, private %s MB, %d processes | main: PSS %s MB, private %s MB, %s threads' \
    "$(mb "$(mem_kb '^Pss:' $tree)")" "$(mb "$(mem_kb '^Private_' $tree)")" "$(echo $tree | wc -w)" \
    "$(mb "$(mem_kb '^Pss:' "$pid")")" "$(mb "$(mem_kb '^Private_' "$pid")")" "$(awk '/^Threads:/ {print $2}' /proc/$pid/status)")
  sleep 45
  c2=$(cpu_ns "$pid")
  sleep 10
  c3=$(cpu_ns "$pid")
  printf '  %-5s windows loaded in %s ms | %s | CPU in 10 s idle: %s ms from 5 s, %s ms from 60 s\n' \
    "$name" "${loaded:-timeout}" "$memory" "$(ms $((c1 - c0)))" "$(ms $((c3 - c2)))"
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
