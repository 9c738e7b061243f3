#!/usr/bin/env bash
# Fresh-process mesh import: wrenna_read (read, shells, manifold and watertight tests, volume)
# and, when installed, ADMesh (its default checks and statistics) on the same binary STL files,
# each under /usr/bin/time -v. The files (a subdivided sphere and a torus per size, from
# make_meshes.py) are made in a temporary folder and removed at the end.
# Usage: bench/wrenna/run_import.sh [build-dir] [sizes...]   (sizes default: 100000 1000000 5000000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(100000 1000000 5000000)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Prints "<seconds> <peak MB>" of one run.
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" >/dev/null 2>"$log"
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$log" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  rss=$(awk -F': ' '/Maximum resident/{print $2}' "$log")
  echo "$wall $((rss / 1024))"
}

printf '%-7s %-10s %-9s %-9s %-12s %-9s %-9s %-10s %-9s\n' shape triangles wrenna_s peak_MB M_tri/s admesh_s peak_MB speed_x memory_x
for n in "${sizes[@]}"; do
  for shape in sphere torus; do
    file="$work/$shape-$n.stl"
    python3 "$here/bench/wrenna/make_meshes.py" "$shape" "$n" "$file"
    tris=$(python3 -c "import struct,sys; print(struct.unpack('<I', open(sys.argv[1],'rb').read(84)[80:])[0])" "$file")
    cat "$file" >/dev/null  # both tools start with the file in the page cache
    read -r ws wm < <(measure "$build/out/bench/wrenna_read" "$file")
    if command -v admesh >/dev/null; then
      read -r as am < <(measure admesh "$file")
    else
      as=- am=-
    fi
    printf '%-7s %-10s %-9s %-9s %-12s %-9s %-9s %-10s %-9s\n' "$shape" "$tris" "$ws" "$wm" \
      "$(awk "BEGIN{printf \"%.2f\", $tris/$ws/1e6}")" "$as" "$am" \
      "$([[ $as == - ]] && echo - || awk "BEGIN{printf \"%.2f\", $as/$ws}")" \
      "$([[ $am == - ]] && echo - || awk "BEGIN{printf \"%.2f\", $wm/$am}")"
    rm -f "$file"
  done
done
