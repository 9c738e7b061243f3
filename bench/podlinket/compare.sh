#!/usr/bin/env bash
# podlinket_bench of two build trees side by side: ROUNDS rounds, each running the benchmarks of
# FILTER from the "before" tree and then from the "after" tree (five repetitions, their median),
# so both see the same load; then, with CALLGRIND=1, the instructions each executes for one
# iteration of every benchmark (valgrind's callgrind, which the load does not change), counted
# inside the reader's public operations (construction and destruction included). Prints one line per benchmark, round and tree, and the load
# average at the end.
# Usage: [ROUNDS=3] [FILTER=regex] [CALLGRIND=1] bench/podlinket/compare.sh <before-build> <after-build>
set -euo pipefail
rounds="${ROUNDS:-3}"
filter="${FILTER:-BM_ValidFileRead|BM_ChunkedRead}"
(($# == 2)) || { echo "usage: $0 <before-build-dir> <after-build-dir>" >&2; exit 2; }
trees=("$1" "$2")
names=(before after)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '%-28s %5s %-7s %14s\n' benchmark round tree median-time
for ((r = 1; r <= rounds; r++)); do
  for t in 0 1; do
    "${trees[t]}/out/bench/podlinket_bench" --benchmark_filter="$filter" --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true >"$work/out" 2>/dev/null
    awk -v round="$r" -v tree="${names[t]}" '$1 ~ /_median$/ {
        name = $1; sub(/_median$/, "", name); printf "%-28s %5d %-7s %11s %s\n", name, round, tree, $2, $3 }' "$work/out"
  done
done
if [[ "${CALLGRIND:-0}" == 1 ]]; then
  command -v valgrind >/dev/null || { echo "compare: CALLGRIND=1 needs valgrind" >&2; exit 2; }
  toggles=()
  for op in 'PodlinketReader*' '~PodlinketReader*' 'isValid*' 'unzip*' 'resetToolpath*' \
    'getToolpathIncr*'; do
    toggles+=("--toggle-collect=LibPodlinket::PodlinketReader::$op")
  done
  printf '\n%-28s %-7s %10s %16s\n' benchmark tree iterations instructions
  for name in $("${trees[1]}/out/bench/podlinket_bench" --benchmark_list_tests --benchmark_filter="$filter"); do
    for t in 0 1; do
      # A minimum time of 0 runs one iteration.
      valgrind --tool=callgrind --callgrind-out-file="$work/cg" "${toggles[@]}" \
        "${trees[t]}/out/bench/podlinket_bench" "--benchmark_filter=^${name}\$" \
        --benchmark_min_time=0 >"$work/out" 2>"$work/vg" || { cat "$work/vg" >&2; exit 1; }
      printf '%-28s %-7s %10s %16s\n' "$name" "${names[t]}" \
        "$(awk -v n="$name" '$1 == n { print $6 }' "$work/out")" \
        "$(awk '/^summary:/ { print $2 }' "$work/cg")"
    done
  done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
