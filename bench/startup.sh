#!/usr/bin/env bash
# Starts Peld on a private headless desktop and prints:
#   - time from launch until every window has loaded its page,
#   - memory summed over the whole process tree (PSS, every web engine process included)
#     after 10 s idle,
#   - CPU time used by the tree in those 10 s.
# Usage: bench/startup.sh [runs]   (build first: scripts/build.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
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
pss_kb() { local t=0; for p in $(tree_pids "$1"); do
  v=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0); t=$((t + ${v:-0})); done; echo $t; }
cpu_ticks() { local t=0; for p in $(tree_pids "$1"); do
  v=$(awk '{print $14 + $15}' /proc/$p/stat 2>/dev/null || echo 0); t=$((t + ${v:-0})); done; echo $t; }

hz=$(getconf CLK_TCK)
for run in $(seq "$runs"); do
  home=$(mktemp -d); log="$home/Library/Logs/Peld/peld.log"
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data PELD_LOG=info,peld::shell=debug "$here/build/peld" >/dev/null 2>&1 &
  pid=$!
  loaded=""
  for _ in $(seq 3000); do
    n=$(grep -c "loaded its page (ok)" "$log" 2>/dev/null || true)
    if [ "${n:-0}" -ge 2 ]; then loaded=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.01
  done
  c0=$(cpu_ticks $pid)
  sleep 10
  c1=$(cpu_ticks $pid)
  pss=$(pss_kb $pid)
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  rm -rf "$home"
  printf 'run %d: windows loaded in %s ms, PSS %.1f MB, CPU %d ms in 10 s idle\n' \
    "$run" "${loaded:-timeout}" "$(awk -v k="$pss" 'BEGIN { print k / 1024 }')" $(( (c1 - c0) * 1000 / hz ))
done
