#!/usr/bin/env bash
# Runs bench_telmora's BM_RoundTripSocket RUNS times from each of two build trees, alternating
# (before, after, before, ...), so both see the same load. Each run is a process of its own, so an
# abort at its teardown (the last reference to a socket peer going on its service thread) shows as
# its exit status. Prints one line per run (tree, status, calls/s, p50 and p99 in us), then per
# tree the runs that did not exit 0 and the median calls/s, and the load average at the end.
# Usage: [RUNS=12] bench/telmora/round_trip_runs.sh <before-build-dir> <after-build-dir>
set -uo pipefail
runs="${RUNS:-12}"
(($# == 2)) || { echo "usage: [RUNS=12] $0 <before-build-dir> <after-build-dir>" >&2; exit 2; }
trees=("$1" "$2")
names=(before after)
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
declare -A failed rates p50s
printf '%-7s %4s %-22s %12s %9s %9s\n' tree run status calls/s p50_us p99_us
for ((i = 1; i <= runs; i++)); do
  for t in 0 1; do
    "${trees[t]}/out/bench/bench_telmora" --benchmark_filter=RoundTripSocket >"$out" 2>&1
    status=$?
    what="exit $status"
    ((status > 128)) && what="signal $((status - 128)) ($(kill -l $((status - 128))))"
    line="$(grep -E '^BM_RoundTripSocket' "$out" | tail -1)"
    rate="$(sed -nE 's/.*items_per_second=([0-9.]+)k\/s.*/\1/p' <<<"$line")"
    p50="$(sed -nE 's/.*p50_us=([0-9.]+k?).*/\1/p' <<<"$line")"
    p99="$(sed -nE 's/.*p99_us=([0-9.]+k?).*/\1/p' <<<"$line")"
    printf '%-7s %4d %-22s %12s %9s %9s\n' "${names[t]}" "$i" "$what" \
      "${rate:+$(awk -v r="$rate" 'BEGIN { printf "%.0f", r * 1000 }')}" "${p50:--}" "${p99:--}"
    ((status != 0)) && failed[$t]=$((${failed[$t]:-0} + 1))
    [[ -n "$rate" ]] && rates[$t]+="$rate "
    [[ -n "$p50" ]] && p50s[$t]+="$(awk -v v="$p50" 'BEGIN { print (v ~ /k$/) ? v * 1000 : v + 0 }') "
  done
done
median() {  # of the numbers in $1, times $2
  tr ' ' '\n' <<<"$1" | grep . | sort -n |
    awk -v f="$2" '{ v[NR] = $1 } END { if (NR) printf "%.1f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) * f }'
}
for t in 0 1; do
  echo "${names[t]}: ${failed[$t]:-0} of $runs runs did not exit 0; median $(median "${rates[$t]:-}" 1000) calls/s, median p50 $(median "${p50s[$t]:-}" 1) us"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
