#!/usr/bin/env bash
# wrennatool: a project built from two STL files on the left and right extruders, its extruders
# listed, and the whole layout extracted again as one ASCII STL, into a file and into a pipe.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_frame.py" "$work/frame.stl"
mkdir "$work/small"
python3 "$SRC/wrenna/examples/make_frame.py" "$work/small/frame.stl"
"$OUT/wrennatool" --version
"$OUT/wrennatool" --add-left "$work/frame.stl" --add-right "$work/small/frame.stl" "$work/pair.thing"
echo "extruders used: $("$OUT/wrennatool" --list-extruders "$work/pair.thing")"
"$OUT/wrennatool" --extract-all "$work/pair.stl" "$work/pair.thing"
echo "extracted pair.stl: $(grep -c endfacet "$work/pair.stl") facets"
# An output that is not a regular file is written into, never replaced: a pipe gets the whole STL.
echo "extracted into a pipe: $("$OUT/wrennatool" --extract-all /dev/stdout "$work/pair.thing" | grep -c endfacet) facets"
status=0
"$OUT/wrennatool" --list-extruders "$work/missing.thing" 2>&1 || status=$?
echo "a missing project: status $status"
