#!/usr/bin/env bash
# Project files: two instances of the demo frame in two gaggles written as a project, loaded
# back with their bounds and z-slices, a ray picked, and the project written again.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_frame.py" "$work/frame.stl"
"$OUT/project_demo" "$work/frame.stl" "$work"
