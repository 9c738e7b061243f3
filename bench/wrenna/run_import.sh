#!/usr/bin/env bash
# Fresh-process mesh import: wrenna_read (read, shells, manifold and watertight tests, volume)
# and, when installed, ADMesh (its default checks and statistics) on the same binary STL files,
# each under /usr/bin/time -v. The files (a subdivided sphere and a torus per size, the same two
# with floating-point noise around zero, and two open shapes: the sphere with every 100th facet
# left out and a UV sphere with its top pole open; from make_meshes.py) are made in a temporary
# folder and removed at the end. SHAPES=soup makes a triangle soup instead (no two facets share a
# corner: a shell per facet; ADMesh takes minutes on 1M of them, so RUNS=3 is plenty). FORMAT=ascii
# writes the same shapes as ASCII STL (about 230 bytes a facet) instead. Each tool runs RUNS times
# (default 5), the two taking turns so both see the same load; the medians are shown.
# Usage: [RUNS=n] [SHAPES="sphere torus spheres ..."] [FORMAT=ascii] bench/wrenna/run_import.sh
#        [build-dir] [sizes...]
#        (sizes default: 100000 1000000 5000000; shapes default: sphere torus sphere-noisy
#        torus-noisy sphere-holes uvsphere; soup is made only when asked for)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(100000 1000000 5000000)
runs="${RUNS:-5}"
read -r -a shapes <<<"${SHAPES:-sphere torus sphere-noisy torus-noisy sphere-holes uvsphere}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Prints "<seconds> <peak MB> <CPU seconds>" of one run: the wall time to the millisecond (time -v
# shows hundredths only), the peak and the user and system time from time -v (the CPU time says
# more than the wall time when other work loads the machine).
measure() {
  local log="$work/time.log" start end rss cpu
  start=$(date +%s%N)
  /usr/bin/time -v "$@" >/dev/null 2>"$log"
  end=$(date +%s%N)
  rss=$(awk -F': ' '/Maximum resident/{print $2}' "$log")
  cpu=$(awk -F': ' '/User time|System time/{t += $2} END {printf "%.2f", t}' "$log")
  echo "$(awk "BEGIN{printf \"%.3f\", ($end - $start) / 1e9}") $((rss / 1024)) $cpu"
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-12s %-10s %-9s %-9s %-12s %-9s %-9s %-10s %-9s %-9s %-9s\n' shape triangles wrenna_s peak_MB M_tri/s admesh_s peak_MB speed_x memory_x wrenna_cpu admesh_cpu
for n in "${sizes[@]}"; do
  for shape in "${shapes[@]}"; do
    file="$work/$shape-$n.stl"
    if [[ "${FORMAT:-binary}" == ascii ]]; then
      python3 "$here/bench/wrenna/make_meshes.py" "$shape" "$n" "$file" ascii
      tris=$(grep -c '^facet normal' "$file")
    else
      python3 "$here/bench/wrenna/make_meshes.py" "$shape" "$n" "$file"
      tris=$(python3 -c "import struct,sys; print(struct.unpack('<I', open(sys.argv[1],'rb').read(84)[80:])[0])" "$file")
    fi
    cat "$file" >/dev/null  # both tools start with the file in the page cache
    wt=() wp=() wc=() at=() ap=() ac=()
    for ((r = 0; r < runs; ++r)); do
      read -r t p c < <(measure "$build/out/bench/wrenna_read" "$file")
      wt+=("$t") wp+=("$p") wc+=("$c")
      if command -v admesh >/dev/null; then
        read -r t p c < <(measure admesh "$file")
        at+=("$t") ap+=("$p") ac+=("$c")
      fi
    done
    ws=$(median "${wt[@]}") wm=$(median "${wp[@]}") wcs=$(median "${wc[@]}")
    if ((${#at[@]})); then
      as=$(median "${at[@]}") am=$(median "${ap[@]}") acs=$(median "${ac[@]}")
    else
      as=- am=- acs=-
    fi
    printf '%-12s %-10s %-9s %-9s %-12s %-9s %-9s %-10s %-9s %-9s %-9s\n' "$shape" "$tris" "$ws" "$wm" \
      "$(awk "BEGIN{printf \"%.2f\", $tris/$ws/1e6}")" "$as" "$am" \
      "$([[ $as == - ]] && echo - || awk "BEGIN{printf \"%.2f\", $as/$ws}")" \
      "$([[ $am == - ]] && echo - || awk "BEGIN{printf \"%.2f\", $wm/$am}")" "$wcs" "$acs"
    rm -f "$file"
  done
done
