#!/usr/bin/env bash
# Runs the search-then-stop case (tressolin/node/tests/fixtures/search_stop_child.js) RUNS times, PARALLEL processes at a time,
# and counts the runs that did not exit within TIMEOUT seconds (hangs) or printed something else.
# Usage: bench/tressolin_node/search_stop_stress.sh [RUNS [PARALLEL [TIMEOUT]]]
# (default 200 runs, 16 at a time, 20 s; the addon from build/out, or $TM_OUT_DIR).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
runs="${1:-200}" parallel="${2:-16}" limit="${3:-20}"
addon="${TM_OUT_DIR:-$top/build/out}/tressolinjs.node"
[ -f "$addon" ] || { echo "no addon at $addon: build the target tressolinjs first" >&2; exit 1; }

fixtures="$top/tressolin/node/tests/fixtures"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
expected='{"v":null,"seen":["a:b:ONE usb","a:b:TWO network"],"again":null,"stopped":null}'

one() {
  local out rc=0
  out="$(ADDON="$addon" PAVLET_CONTROL="$fixtures/two_printers.json" \
    timeout "$limit" node "$fixtures/search_stop_child.js" 2>&1)" || rc=$?
  if [ "$rc" = 124 ]; then echo hang
  elif [ "$rc" != 0 ] || [ "$out" != "$expected" ]; then echo "wrong rc=$rc $out"
  else echo ok; fi
}
export -f one
export addon fixtures limit expected
started=$(date +%s.%N)
seq "$runs" | xargs -P "$parallel" -I{} bash -c one >"$work/results"
ended=$(date +%s.%N)
ok=$(grep -c '^ok$' "$work/results" || true)
hangs=$(grep -c '^hang$' "$work/results" || true)
grep -v -e '^ok$' -e '^hang$' "$work/results" | sort | uniq -c | head -5 || true
printf 'runs %d, %d at a time: ok %d, hangs %d, other %d (%.1f s)\n' "$runs" "$parallel" "$ok" \
  "$hangs" "$((runs - ok - hangs))" "$(echo "$ended - $started" | bc)"
[ "$ok" = "$runs" ]
