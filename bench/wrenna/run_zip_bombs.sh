#!/usr/bin/env bash
# Times whole commands on zip bombs whose entries share their data (testing/zipbomb/make_zip_bomb),
# each with one directory and wrapped with a second one that only minizip walks (a zip64 locator in
# the archive comment; a locator of "two disks"): `wrennatool --extract-all` on a project of N mesh
# entries of 200 MiB over one local header, and `podlinket_benchtool previews` (every preview
# extracted) on a print file whose six previews stand on two local headers of 64 MiB. Prints the
# exit status, wall seconds, peak resident memory and first line of output of each (the benchtool
# says how many previews it read). Files go to /tmp and are removed.
# Usage: bench/wrenna/run_zip_bombs.sh [build-dir [tools-dir]]
#   tools-dir holds the wrennatool and podlinket_benchtool to time (default: the build's), so that
#   an earlier build can be timed on the same bombs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$here/build}/out"
tools="${2:-$out}"
wrennatool="$tools/wrennatool"
benchtool="$tools/podlinket_benchtool"
[ -x "$benchtool" ] || benchtool="$tools/bench/podlinket_benchtool"
tmp="$(mktemp -d /tmp/zip-bombs.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

measure() {  # prints "<status> <seconds> <max-rss-kB>" of the command
  local status=0
  /usr/bin/time -v "$@" >"$tmp/stdout" 2>"$tmp/time" || status=$?
  local wall rss
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$tmp/time")"
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time")"
  awk -v c="$status" -v w="$wall" -v r="$rss" 'BEGIN { n = split(w, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print c, s, r }'
}

printf '%-34s %9s %6s %9s %12s  %s\n' bomb file-MB status seconds peak-RSS-MiB output
row() {  # name file command...
  local name="$1" file="$2"
  shift 2
  read -r c s rss < <(measure "$@")
  awk -v n="$name" -v f="$(stat -c %s "$file")" -v c="$c" -v s="$s" -v r="$rss" \
    -v o="$(head -n 1 "$tmp/stdout")" \
    'BEGIN { printf "%-34s %9.2f %6d %9.2f %12.1f  %s\n", n, f / 1e6, c, s, r / 1024, o }'
}

for wrapping in plain comment disks; do
  for entries in 10 5; do
    "$out/make_zip_bomb" project "$wrapping" "$tmp/p.thing" 200 "$entries"
    row "project $entries x 200 MiB, $wrapping" "$tmp/p.thing" \
      "$wrennatool" --extract-all "$tmp/out.stl" "$tmp/p.thing"
    rm -f "$tmp/p.thing" "$tmp/out.stl"
  done
  "$out/make_zip_bomb" previews "$wrapping" "$tmp/v.palvorin" 64
  row "print file 6 x 64 MiB, $wrapping" "$tmp/v.palvorin" "$benchtool" previews "$tmp/v.palvorin"
  rm -f "$tmp/v.palvorin"
done
