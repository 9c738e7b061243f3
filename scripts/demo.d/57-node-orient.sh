#!/usr/bin/env bash
# The slicer and orientation addon (nodekolv_addon.node) in Node.js: an L bracket written tilted
# (by a checked-in script) is loaded into a NodeMesh and oriented in the background, with progress
# after every search step; then the best candidate is printed.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_tilted_l.py" "$work/tilted-l.stl"
node "$SRC/nodekolv/addon/examples/orient.js" "$OUT" "$work/tilted-l.stl" 8
