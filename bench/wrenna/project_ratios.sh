#!/usr/bin/env bash
# How far the entries of repetitive project files deflate, against the project reader's bound of
# 100 to 1: wrennatool packs a 1 mm cube added 1,000 times (one mesh entry, a manifest of 1,000
# identical instances) and a flat 200 x 200 grid plate (80,000 triangles on one plane); Python's
# zipfile reports each entry's sizes.
# Usage: bench/wrenna/project_ratios.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$here/build}/out"
tmp="$(mktemp -d /tmp/project-ratios.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
def write(path, tris):
    with open(path, 'wb') as f:
        f.write(b'\0' * 80 + struct.pack('<I', len(tris)))
        for tri in tris:
            f.write(struct.pack('<3f', 0, 0, 0))
            for p in tri:
                f.write(struct.pack('<3f', *p))
            f.write(b'\0\0')
v = [(0,0,0), (1,0,0), (1,1,0), (0,1,0), (0,0,1), (1,0,1), (1,1,1), (0,1,1)]
cube = []
for a, b, c, d in [(0,3,2,1), (4,5,6,7), (0,1,5,4), (1,2,6,5), (2,3,7,6), (3,0,4,7)]:
    cube += [(v[a], v[b], v[c]), (v[a], v[c], v[d])]
write(tmp + '/cube.stl', cube)
plate = []
for i in range(200):
    for j in range(200):
        a, b, c, d = (i, j, 0), (i + 1, j, 0), (i + 1, j + 1, 0), (i, j + 1, 0)
        plate += [(a, b, c), (a, c, d)]
write(tmp + '/plate.stl', plate)
PY
cubes=()
for _ in $(seq 1000); do cubes+=(-l "$tmp/cube.stl"); done
"$out/wrennatool" "${cubes[@]}" "$tmp/cubes.thing"
"$out/wrennatool" -l "$tmp/plate.stl" "$tmp/plate.thing"
python3 - "$tmp" <<'PY'
import sys, zipfile
print('%-28s %10s %10s %8s' % ('entry', 'bytes', 'deflated', 'ratio'))
for name in ('cubes.thing', 'plate.thing'):
    for i in zipfile.ZipFile(sys.argv[1] + '/' + name).infolist():
        print('%-28s %10d %10d %7.1f:1' % (name + ' ' + i.filename, i.file_size, i.compress_size,
                                           i.file_size / i.compress_size))
PY
