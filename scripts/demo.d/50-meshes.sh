#!/usr/bin/env bash
# Meshes: read a small frame (made by a checked-in script), report its shells and soundness, cut it
# at half height into its outline and hole, write it back as binary STL and read that again.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_frame.py" "$work/frame.stl"
"$OUT/wrenna_demo" "$work/frame.stl" "$work/frame-out.stl"
"$OUT/wrenna_demo" "$work/frame-out.stl" "$work/again.stl" | head -2
