#!/usr/bin/env bash
# End-to-end timing of velomarate --time on generated cube toolpaths of 10^4 .. 10^7 commands
# (generated once into /tmp, never committed), with the parser's own time measured alone and peak
# memory from /usr/bin/time -v. Usage: bench/durando/run.sh [build-dir] [max-exponent]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
max="${2:-7}"
config="$here/acceleration/tests/fixtures/xy_4axis.json"
printf '%-9s %-10s %-9s %-12s %-11s %-12s %-9s\n' commands MB seconds commands/s peak_RSS parse_s parse_share
for e in $(seq 4 "$max"); do
  n=$((10 ** e))
  file="/tmp/durando_bench_$n.json"
  [[ -s "$file" ]] || /usr/bin/python3.11 "$here/platform/tracklet/tools/make_toolpath.py" --commands "$n" -o "$file"
  cmds=$(grep -c '"type"' "$file")
  mb=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$file")/1e6}")
  log=$(mktemp)
  /usr/bin/time -v "$build/out/velomarate" -c "$config" -t "$file" >/dev/null 2>"$log"
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$log" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  rss=$(awk -F': ' '/Maximum resident/{print $2}' "$log")
  rm -f "$log"
  parse=$(TRACKLET_BENCH_FILE="$file" "$build/out/bench/tracklet_bench" --benchmark_filter=BM_ParseGivenFile \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_ParseGivenFile/{print $3/1000}')
  printf '%-9s %-10s %-9s %-12s %-11s %-12s %-9s\n' "$cmds" "$mb" "$wall" \
    "$(awk "BEGIN{printf \"%.0f\", $cmds/$wall}")" "$((rss / 1024)) MB" "$parse" \
    "$(awk "BEGIN{printf \"%.0f%%\", 100*$parse/$wall}")"
done
