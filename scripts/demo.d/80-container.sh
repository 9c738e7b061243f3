#!/usr/bin/env bash
# Print-file container: writes a small print file from a tiny toolpath, its meta.json and six
# previews with podlinketpack, lists it with unzip, and reads its metadata back.
set -euo pipefail
work="$(mktemp -d /tmp/podlinket-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fixtures="$SRC/scripts/demo.d/fixtures-container"

bash "$fixtures/thumbnails.sh" "$work/thumbs"

echo "--- podlinketpack $work/cube.palvorin cube.gcode meta.json thumbs/"
"$OUT/podlinketpack" "$work/cube.palvorin" "$fixtures/cube.gcode" "$fixtures/meta.json" "$work/thumbs"
echo "--- unzip -l"
unzip -l "$work/cube.palvorin"
echo "--- unzip -t"
unzip -tq "$work/cube.palvorin"
echo "--- podlinketinfo (metadata read back)"
"$OUT/podlinketinfo" "$work/cube.palvorin"
echo "--- a thumbnail folder with the wrong previews: the writer refuses and keeps the old file"
rm "$work/thumbs/thumbnail_960x1460.png"
status=0
"$OUT/podlinketpack" "$work/cube.palvorin" "$fixtures/cube.gcode" "$fixtures/meta.json" "$work/thumbs" || status=$?
echo "exit status $status; the earlier print file is intact:"
unzip -tq "$work/cube.palvorin"
