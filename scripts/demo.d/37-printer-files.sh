#!/usr/bin/env bash
# Printer files and camera: a small print file (written by podlinketpack from the bundled
# toolpath) uploaded to the simulated printer in blocks with progress, downloaded back and
# compared, and one camera frame, sent raw as YUYV, saved as a JPEG.
set -euo pipefail
work="$(mktemp -d /tmp/printer-files-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fixtures="$SRC/scripts/demo.d/fixtures-container"
bash "$fixtures/thumbnails.sh" "$work/thumbs"
"$OUT/podlinketpack" "$work/cube.palvorin" "$fixtures/cube.gcode" "$fixtures/meta.json" "$work/thumbs" >/dev/null
echo "Uploading, downloading and a camera frame (libtressolin against the simulated printer):"
"$OUT/tressolin_transfer_demo" "$work/cube.palvorin" "$work"
cmp "$work/cube.palvorin" "$work/downloaded.palvorin" && echo "cmp: the downloaded file equals the print file"
printf 'JPEG start and end markers: %s ... %s\n' "$(head -c 2 "$work/frame.jpg" | od -An -tx1 | tr -d ' ')" \
  "$(tail -c 2 "$work/frame.jpg" | od -An -tx1 | tr -d ' ')"
