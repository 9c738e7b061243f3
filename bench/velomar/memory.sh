#!/usr/bin/env bash
# Peak memory of the planner against stream length (zig-zag infill): it must stay flat.
# Usage: bench/velomar/memory.sh [build-dir]
set -euo pipefail
build="${1:-build}"
for moves in 1000 10000 100000 1000000 10000000; do
  rss=$( { /usr/bin/time -v "$build/out/bench/velomar_bench" --memory 1 "$moves" >/dev/null; } 2>&1 |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
  echo "$moves moves: peak RSS ${rss} kB"
done
