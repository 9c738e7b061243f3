// Native memory of the slicer addon's objects as the garbage collector sees it: a loop makes many
// short-lived orienters, each searched a little and dropped, yielding to the event loop after each
// one as an application does. Every case runs in a fresh node process twice, once left to the
// collector alone and once with --expose-gc forcing a full collection every fifth object, and
// reports the resident set before the loop, its peak and its end. With "sync" the loops never
// yield: finalisers, and with them the native frees, wait for the event loop.
// Usage: node bench/nodekolv/memory_bench.js <build/out> [orienters] [sliceOrienters] [sync]
'use strict';
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sphereTriangles } = require('../../nodekolv/addon/tests/support');

const [outArg, orientersArg, sliceOrientersArg, mode = 'yield', childCase, childForced] =
  process.argv.slice(2);
const outDir = path.resolve(outArg || path.join(__dirname, '..', '..', 'build', 'out'));
const counts = { orienter: Number(orientersArg || 100), sliceOrienter: Number(sliceOrientersArg || 4000) };

// An L bracket (arms 60 long and 20 thick, 15 deep) lying flat: 20 triangles.
function bracketPointsAndFaces() {
  const poly = [[20, 20], [20, 60], [0, 60], [0, 0], [60, 0], [60, 20]];
  const n = poly.length;
  const points = [];
  for (const z of [0, 15]) for (const [x, y] of poly) points.push(x, y, z);
  const faces = [];
  for (let i = 1; i < n - 1; ++i) faces.push(0, i + 1, i, n, n + i, n + i + 1);
  for (let i = 0; i < n; ++i) {
    const j = (i + 1) % n;
    faces.push(i, j, n + j, i, n + j, n + i);
  }
  return { points, faces };
}

async function child(kind, forced) {
  const { NodeMesh, Orienter, SliceOrienter } = require(path.join(outDir, 'nodekolv_addon.node'));
  const mesh = new NodeMesh();
  let make;
  if (kind === 'orienter') {
    // A UV sphere of 100 rings of 100 quads: 19,800 triangles.
    mesh.loadFlatTriangleBuffer(sphereTriangles(100, 100, 20));
    make = (i) => {
      const o = new Orienter({ meshes: [mesh], seed: i });
      o._searchOrientations(null, 3);
      return o.bestCandidate().orientation;
    };
  } else {
    const { points, faces } = bracketPointsAndFaces();
    mesh.loadFlatPointsAndFaces(points, faces);
    make = (i) => {
      const o = new SliceOrienter({ configuration: { layerHeight: 0.3 }, gaggle: [mesh], seed: i,
        options: { desiredFacesPerMesh: 500 } });
      o._searchOrientations(null, 1);
      return o.getBestCandidate().eulerAngles;
    };
  }
  const mb = (bytes) => bytes / (1 << 20);
  if (global.gc) global.gc();
  const before = mb(process.memoryUsage().rss);
  let peak = before;
  const t0 = Date.now();
  for (let i = 0; i < counts[kind]; ++i) {
    make(i);
    if (forced && (i + 1) % 5 === 0) global.gc();
    if (mode !== 'sync') await new Promise((resolve) => setImmediate(resolve));
    peak = Math.max(peak, mb(process.memoryUsage().rss));
  }
  const end = mb(process.memoryUsage().rss);
  console.log(JSON.stringify({ faces: mesh.numFaces(), before, peak, end, seconds: (Date.now() - t0) / 1000 }));
}

function main() {
  if (childCase) {
    child(childCase, childForced === 'forced');
    return;
  }
  const script = path.resolve(__filename);
  console.log(`addon: ${path.join(outDir, 'nodekolv_addon.node')}; ${mode === 'sync' ? 'the loops never yield' : 'yielding after each object'}`);
  console.log('| Loop | collections | RSS before | peak | end | time |');
  console.log('|---|---|---|---|---|---|');
  for (const kind of ['orienter', 'sliceOrienter']) {
    if (counts[kind] <= 0) continue;
    for (const forced of [false, true]) {
      const flags = forced ? ['--expose-gc'] : [];
      const r = spawnSync(process.execPath, [...flags, script, outDir, String(counts.orienter),
        String(counts.sliceOrienter), mode, kind, forced ? 'forced' : 'left'], { encoding: 'utf8' });
      if (r.status !== 0) {
        console.log(`${kind}: child failed (${r.status}): ${r.stderr}`);
        continue;
      }
      const f = JSON.parse(r.stdout.trim().split('\n').pop());
      const what = kind === 'orienter' ? `${counts[kind]} Orienters, ${f.faces}-face sphere`
        : `${counts[kind]} SliceOrienters, ${f.faces}-face bracket`;
      console.log(`| ${what} | ${forced ? 'forced every fifth' : 'left to the collector'} | ` +
        `${f.before.toFixed(0)} MB | ${f.peak.toFixed(0)} MB | ${f.end.toFixed(0)} MB | ${f.seconds.toFixed(1)} s |`);
    }
  }
}

main();
