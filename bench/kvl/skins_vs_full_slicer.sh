#!/usr/bin/env bash
# Filament of our slicing run beside the full slicer's (PrusaSlicer from Debian, when installed) on
# two models with surfaces inside their height: a 20 x 10 box with a step (4 and 8 mm high) and a
# closed 20 x 20 x 12 box around a 12 x 12 x 4 cavity; and, for the part of the difference that the
# two slicers' line widths and overlaps make, a plain 20 x 20 x 12 box. Same settings on both sides: 0.2 mm layers,
# two perimeters, 15 % infill, four solid layers at the top and bottom of every surface.
# Usage: bench/kvl/skins_vs_full_slicer.sh <build out dir>
# Our side runs through the addon (NodeToolpather.runVantoliKolv); LD_LIBRARY_PATH may point it at
# another libkvl.so to compare builds.
set -euo pipefail
out="$(cd "${1:?usage: $0 <build out dir>}" && pwd)"
work="$(mktemp -d /tmp/kvl-skins.XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'EOF'
import struct, sys
def box(x0, y0, z0, x1, y1, z1, inward=False):
    p = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    tris = []
    for q in ((0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)):
        for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3])):
            tris.append((p[t[0]], p[t[2]], p[t[1]]) if inward else (p[t[0]], p[t[1]], p[t[2]]))
    return tris
def write(path, tris):
    with open(path, 'wb') as f:
        f.write(b'\0' * 80 + struct.pack('<I', len(tris)))
        for t in tris:
            f.write(struct.pack('<12fH', 0, 0, 0, *t[0], *t[1], *t[2], 0))
write(sys.argv[1] + '/box.stl', box(0, 0, 0, 20, 20, 12))
write(sys.argv[1] + '/step.stl', box(0, 0, 0, 10, 10, 4) + box(10, 0, 0, 20, 10, 8))
write(sys.argv[1] + '/hollow.stl', box(0, 0, 0, 20, 20, 12) + box(4, 4, 4, 16, 16, 8, inward=True))
EOF

ours() {  # model -> filament in mm (the run's last progress line)
  node -e '
    const { NodeToolpather } = require(process.argv[1]);
    let last = "";
    const job = new NodeToolpather().runVantoliKolv(process.argv[2], process.argv[3], (t) => { last = t; },
      JSON.stringify({ layerHeight: 0.2, shells: 2, infillDensity: 0.15, solidLayers: 4 }));
    job.sliceCompletionPromise.then(() => console.log(last.trim().split(" ").slice(-3)[0]));
  ' "$out/nodekolv_addon.node" "$1" "$work/ours.json"
}

full() {  # model -> filament in mm (the G-code's own summary)
  prusa-slicer --export-gcode --layer-height 0.2 --first-layer-height 0.2 --perimeters 2 \
    --fill-density 15% --top-solid-layers 4 --bottom-solid-layers 4 --skirts 0 --brim-width 0 \
    --output "$work/full.gcode" "$1" >/dev/null 2>&1
  sed -n 's/^; filament used \[mm\] = //p' "$work/full.gcode"
}

echo "| Model | ours (mm) | full slicer (mm) | ours / full |"
echo "|---|---|---|---|"
for model in box step hollow; do
  a="$(ours "$work/$model.stl")"
  if command -v prusa-slicer >/dev/null; then
    b="$(full "$work/$model.stl")"
    echo "| $model | $a | $b | $(python3 -c "print(f'{$a / $b:.2f}')") |"
  else
    echo "| $model | $a | (not installed) | |"
  fi
done
