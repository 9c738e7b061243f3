#!/usr/bin/env bash
# Noise-free and noisy binary STL files read by wrenna_read in turn, each under `perf stat -r
# REPEAT` (wall time with its spread, CPU time, page faults), ROUNDS rounds: for telling a real
# difference between two files, or two builds, from the run-to-run spread. The files (from
# make_meshes.py) are made in a temporary folder and removed at the end.
# Usage: [ROUNDS=2] [REPEAT=5] [SHAPES="sphere torus"] bench/wrenna/run_pairs.sh [build-dir] [sizes...]
#        (sizes default: 1000000; each shape is read with and without noise)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1000000)
rounds="${ROUNDS:-2}"
repeat="${REPEAT:-5}"
read -r -a shapes <<<"${SHAPES:-sphere torus}"
command -v perf >/dev/null || { echo "run_pairs: needs perf (Debian linux-perf)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

files=()
for n in "${sizes[@]}"; do
  for shape in "${shapes[@]}"; do
    for kind in "$shape" "$shape-noisy"; do
      python3 "$here/bench/wrenna/make_meshes.py" "$kind" "$n" "$work/$kind-$n.stl"
      files+=("$work/$kind-$n.stl")
    done
  done
done

printf '%-6s %-22s %-10s %-9s %-9s %-11s\n' round file wall_s spread_s cpu_ms page_faults
for ((r = 1; r <= rounds; ++r)); do
  for f in "${files[@]}"; do
    perf stat -r "$repeat" -e task-clock,page-faults "$build/out/bench/wrenna_read" "$f" \
      2>"$work/stat" >/dev/null
    cpu=$(awk '/task-clock/{printf "%.0f", $1}' "$work/stat")
    faults=$(awk '/page-faults/{gsub(",", "", $1); print $1}' "$work/stat")
    read -r wall spread < <(awk '/elapsed/{print $1, $3}' "$work/stat")
    printf '%-6s %-22s %-10s %-9s %-9s %-11s\n' "$r" "$(basename "$f" .stl)" "$wall" "$spread" \
      "$cpu" "$faults"
  done
done
