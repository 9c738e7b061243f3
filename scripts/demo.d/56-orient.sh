#!/usr/bin/env bash
# Orientation: an L bracket written tilted (by a checked-in script) is oriented automatically;
# the candidate report shows it before and after: lying on its L-shaped face, nothing to support.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_tilted_l.py" "$work/tilted-l.stl"
"$OUT/orient_demo" "$work/tilted-l.stl" 2000
