#!/usr/bin/env bash
# Times whole commands on large toolpaths: podlinketpack writing 10 MB, 200 MB and 1 GB, and the
# chunked reading of each archive with 4 KiB, 64 KiB and 1 MiB chunks. Prints MB/s (of toolpath
# bytes) and peak resident memory. Inputs go to /tmp and are removed afterwards.
# Usage: bench/podlinket/run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$here/build}/out"
tmp="$(mktemp -d /tmp/podlinket-bench.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

measure() {  # prints "<seconds> <max-rss-kB>" of the command
  /usr/bin/time -v "$@" >/dev/null 2>"$tmp/time" || { cat "$tmp/time"; exit 1; }
  local wall rss
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$tmp/time")"
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time")"
  awk -v w="$wall" -v r="$rss" 'BEGIN { n = split(w, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s, r }'
}

printf '%-8s %-10s %10s %10s %12s\n' size step seconds MB/s peak-RSS-MB
for size in 10 200 1000; do
  bytes=$((size * 1000 * 1000))
  "$out/bench/podlinket_benchtool" gen "$tmp/tp.gcode" "$bytes"
  read -r s rss < <(measure "$out/podlinketpack" "$tmp/p.palvorin" "$tmp/tp.gcode" "" "")
  awk -v z="$size" -v s="$s" -v r="$rss" 'BEGIN { printf "%-8s %-10s %10.2f %10.1f %12.1f\n", z "MB", "write", s, z / s, r / 1024 }'
  for chunk in 4096 65536 1048576; do
    read -r s rss < <(measure "$out/bench/podlinket_benchtool" read "$tmp/p.palvorin" "$chunk")
    awk -v z="$size" -v c="$chunk" -v s="$s" -v r="$rss" 'BEGIN { printf "%-8s %-10s %10.2f %10.1f %12.1f\n", z "MB", "read/" c / 1024 "K", s, z / s, r / 1024 }'
  done
  ls -l "$tmp/p.palvorin" | awk -v z="$size" '{ printf "%-8s archive %d bytes\n", z "MB", $5 }'
  rm -f "$tmp/tp.gcode" "$tmp/p.palvorin"
done
