#!/usr/bin/env bash
# The whole road of a slicing job from Node.js: an L bracket written tilted (by a checked-in script)
# is oriented by the slicer addon's SliceOrienter and sliced in that orientation to a toolpath
# (runVantoliKolv, with progress); velomarate estimates its print time and checks the planner's
# output; podlinketpack packs it into a print file, which unzip tests.
set -euo pipefail
work="$(mktemp -d /tmp/node-slice-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
python3 "$SRC/wrenna/examples/make_tilted_l.py" "$work/tilted-l.stl"
node "$SRC/nodekolv/addon/examples/slice.js" "$OUT" "$work/tilted-l.stl" "$work/bracket.json"
config="$SRC/acceleration/tests/fixtures/xy_4axis.json"
echo "--- velomarate --time (seconds)"
"$OUT/velomarate" -c "$config" --time "$work/bracket.json"
echo "--- velomarate --fast-test (silent when every check passes)"
"$OUT/velomarate" -c "$config" --fast-test "$work/bracket.json"
echo "exit status $?"
fixtures="$SRC/scripts/demo.d/fixtures-container"
bash "$fixtures/thumbnails.sh" "$work/thumbs"
echo "--- podlinketpack bracket.palvorin bracket.json meta.json thumbs/"
"$OUT/podlinketpack" "$work/bracket.palvorin" "$work/bracket.json" "$fixtures/meta.json" "$work/thumbs"
echo "--- unzip -t"
unzip -tq "$work/bracket.palvorin"
