#!/usr/bin/env bash
# The print time estimator's benchmarks side by side, in one run:
#  - velomarate -t end to end under /usr/bin/time -v (wall time, commands/s, peak RSS) on the sliced
#    torus of ../shared/data (converted once into /tmp with ../shared/tools/gcode2toolpath.py, with
#    either junction solver; skipped when the shared folder is absent) and on generated cube
#    toolpaths of 10^4 .. 10^max commands (make_toolpath.py, generated once into /tmp, never
#    committed) with xy_4axis.json;
#  - the toolpath parser alone on the same files (tracklet_bench BM_ParseGivenFile);
#  - heap allocations per command of the whole estimate (durando_bench BM_EstimateGivenFile);
#  - the planner alone on its synthetic streams, ring of 32 (velomar_bench BM_Stream).
# A benchmark program missing from the build directory leaves its columns as "-".
# Usage: bench/durando/run.sh [build-dir] [max-exponent]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
max="${2:-7}"
python=/usr/bin/python3.11
shared="$here/../shared"
bench="$build/out/bench"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Wall seconds and peak RSS (MB) of one velomarate -t run.
time_estimate() {
  local log="$tmp/time.log"
  /usr/bin/time -v "$build/out/velomarate" -c "$1" -t "$2" >/dev/null 2>"$log"
  awk -F': ' '/Elapsed \(wall clock\)/{n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; w = s}
              /Maximum resident/{r = $2} END {printf "%s %.1f\n", w, r / 1024}' "$log"
}

# A column of a Google Benchmark CSV line, by header name ("-" when absent).
csv_column() {
  awk -F, -v want="$1" 'NR == 1 {for (i = 1; i <= NF; ++i) if ($i == want || $i == "\"" want "\"") c = i; next}
                        c && NF >= c {print $c; found = 1; exit} END {if (!found) print "-"}'
}

parser_alone() {
  [[ -x "$bench/tracklet_bench" ]] || { echo -; return; }
  TRACKLET_BENCH_FILE="$1" "$bench/tracklet_bench" --benchmark_filter=BM_ParseGivenFile \
    --benchmark_format=csv 2>/dev/null | grep -E '^(name|"BM_ParseGivenFile)' |
    csv_column real_time | awk '{ if ($1 == "-") print "-"; else printf "%.3f\n", $1 / 1000 }'
}

allocations_per_command() {
  [[ -x "$bench/durando_bench" ]] || { echo -; return; }
  DURANDO_BENCH_FILE="$1" DURANDO_BENCH_CONFIG="$2" "$bench/durando_bench" \
    --benchmark_filter=BM_EstimateGivenFile --benchmark_format=csv 2>/dev/null |
    grep -E '^(name|"BM_EstimateGivenFile)' | csv_column allocs_per_command |
    awk '{ if ($1 == "-") print "-"; else printf "%.3f\n", $1 }'
}

row() {  # config file label
  local cmds mb wall rss parse
  cmds=$(grep -o '"type"' "$2" | wc -l)
  mb=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$2")/1e6}")
  read -r wall rss < <(time_estimate "$1" "$2")
  parse=$(parser_alone "$2")
  printf '%-16s %-9s %-7s %-8s %-11s %-8s %-9s %-11s %-s\n' "$3" "$cmds" "$mb" "$wall" \
    "$(awk "BEGIN{printf \"%.2f M\", $cmds/$wall/1e6}")" "$rss" "$parse" \
    "$([[ $parse == - ]] && echo - || awk "BEGIN{printf \"%.2f M\", $cmds/$parse/1e6}")" \
    "$(allocations_per_command "$2" "$1")"
}

echo "velomarate -t end to end; parser alone; heap allocations per command ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-16s %-9s %-7s %-8s %-11s %-8s %-9s %-11s %-s\n' input commands MB wall_s commands/s RSS_MB parse_s parse_cmd/s allocs/cmd
torus_gcode="$shared/data/toolpaths/torus140.gcode.gz"
if [[ -f "$torus_gcode" && -f "$shared/tools/gcode2toolpath.py" ]]; then
  torus=/tmp/durando_bench_torus140.json
  [[ -s "$torus" ]] || gzip -dc "$torus_gcode" | "$python" "$shared/tools/gcode2toolpath.py" - -o "$torus" --quiet
  for solver in iterative exact; do
    "$python" -c 'import json, sys
c = json.load(open(sys.argv[1])); c["acceleration"]["impulse_solver"] = sys.argv[2]
json.dump(c, open(sys.argv[3], "w"))' "$shared/data/toolpaths/prusa_mk3s_like.json" "$solver" "$tmp/$solver.json"
    row "$tmp/$solver.json" "$torus" "torus $solver"
  done
else
  echo "(no $torus_gcode: the torus rows are skipped)"
fi
for e in $(seq 4 "$max"); do
  n=$((10 ** e))
  file="/tmp/durando_bench_$n.json"
  [[ -s "$file" ]] || "$python" "$here/platform/tracklet/tools/make_toolpath.py" --commands "$n" -o "$file"
  row "$here/acceleration/tests/fixtures/xy_4axis.json" "$file" "cubes 10^$e"
done

echo
echo "planner alone (velomar_bench, moves/s, ring of 32; streams: 0 long lines, 1 zig-zag infill, 2 circles, 3 retract cycles, 4 melt flow)"
if [[ -x "$bench/velomar_bench" ]]; then
  "$bench/velomar_bench" --benchmark_filter='BM_Stream/[0-4]/[0-2]/32$' --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 {for (i = 1; i <= NF; ++i) if ($i == "\"moves/s\"") c = i; next}
             /BM_Stream/ {split($1, p, "/"); s[p[2] "," p[3]] = $c}
             END {split("iterative exact null", names, " ")
                  printf "%-8s %-10s %-10s %-10s\n", "stream", names[1], names[2], names[3]
                  for (k = 0; k <= 4; ++k)
                    printf "%-8s %-10.0f %-10.0f %-10.0f\n", k, s[k ",0"], s[k ",1"], s[k ",2"]}'
else
  echo "-"
fi
