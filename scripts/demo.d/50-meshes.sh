#!/usr/bin/env bash
# Meshes: read a small frame (made by a checked-in script), report its shells and soundness, cut it
# at half height into its outline and hole, write it back as binary STL and read that again; then
# refuse a cut-off file, and read a sphere of a million triangles, clean and with noise around zero.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_frame.py" "$work/frame.stl"
"$OUT/wrenna_demo" "$work/frame.stl" "$work/frame-out.stl"
"$OUT/wrenna_demo" "$work/frame-out.stl" "$work/again.stl" | head -2
# A file cut off in the middle of a facet is refused with its path and the reason, not read in part.
printf 'solid cut\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n' >"$work/cut.stl"
if "$OUT/wrenna_demo" "$work/cut.stl" "$work/never.stl" 2>"$work/err.txt"; then
  echo "a cut-off file was read" >&2
  exit 1
fi
sed "s|$work/||" "$work/err.txt"
# A big mesh read in a fresh process: a sphere of a million triangles, made by the benchmark's
# script, into one tested shell (the time depends on the machine and its load).
python3 "$SRC/bench/wrenna/make_meshes.py" sphere 1000000 "$work/sphere.stl"
start=$(date +%s%N)
"$OUT/bench/wrenna_read" "$work/sphere.stl"
echo "read in $(((($(date +%s%N) - start) / 1000000))) ms"
# The same sphere with the floating-point noise around zero that exporters leave (coordinates of
# about 1e-16 where there would be 0): joined as the importer joins it, in the same time.
python3 "$SRC/bench/wrenna/make_meshes.py" sphere-noisy 1000000 "$work/noisy.stl"
start=$(date +%s%N)
"$OUT/bench/wrenna_read" "$work/noisy.stl"
echo "read in $(((($(date +%s%N) - start) / 1000000))) ms"
