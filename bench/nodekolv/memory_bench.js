// Native memory of the slicer addon's objects as the garbage collector sees it: a loop makes many
// short-lived objects (orienters searched a little, slice stacks from slicing jobs, meshes), drops
// each and yields to the event loop after each one as an application does. Every case runs in a
// fresh node process twice, once left to the collector alone and once with --expose-gc forcing a
// full collection (after every fifth orienter, after every stack or mesh), and reports the
// resident set before the loop, its peak and its end, and the ratio of the two peaks. With "sync"
// the loops never yield (a stack loop still awaits its job): finalisers, and with them the native
// frees, wait for the event loop.
// Usage: node bench/nodekolv/memory_bench.js <build/out> [orienters] [sliceOrienters] [sync]
//        [chunkStacks] [meshes]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sphereTriangles, torusTriangles, writeStl } = require('../../nodekolv/addon/tests/support');

const [outArg, orientersArg, sliceOrientersArg, modeArg, chunkStacksArg, meshesArg] = process.argv.slice(2);
const mode = modeArg || 'yield';
const outDir = path.resolve(outArg || path.join(__dirname, '..', '..', 'build', 'out'));
const counts = {
  orienter: Number(orientersArg || 100),
  sliceOrienter: Number(sliceOrientersArg || 4000),
  chunkStack: Number(chunkStacksArg || 1000),
  chunkStackChunks: Number(chunkStacksArg || 1000),
  mesh: Number(meshesArg || 1000),
};
// Forced collections: after every this many objects.
const forcedEvery = { orienter: 5, sliceOrienter: 5, chunkStack: 1, chunkStackChunks: 1, mesh: 1 };
// A torus (ring 20 mm, tube 5 mm) of 96 x 48 quads: 9,216 triangles; sliced regioned at 0.1 mm it
// is 100 chunks of an outline and a hole, 38,400 points in all.
const torus = () => torusTriangles(20, 5, 96, 48);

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

async function child(kind, forced, model) {
  const { NodeMesh, Orienter, SliceOrienter, NodeToolpather } = require(path.join(outDir, 'nodekolv_addon.node'));
  const mesh = new NodeMesh();
  let make;
  if (kind === 'orienter') {
    // A UV sphere of 100 rings of 100 quads: 19,800 triangles.
    mesh.loadFlatTriangleBuffer(sphereTriangles(100, 100, 20));
    make = (i) => {
      const o = new Orienter({ meshes: [mesh], seed: i });
      o._searchOrientations(null, 3);
      o.bestCandidate();
      return o;
    };
  } else if (kind === 'sliceOrienter') {
    const { points, faces } = bracketPointsAndFaces();
    mesh.loadFlatPointsAndFaces(points, faces);
    make = (i) => {
      const o = new SliceOrienter({ configuration: { layerHeight: 0.3 }, gaggle: [mesh], seed: i,
        options: { desiredFacesPerMesh: 500 } });
      o._searchOrientations(null, 1);
      o.getBestCandidate();
      return o;
    };
  } else if (kind === 'mesh') {
    const triangles = new Float64Array(torus());
    mesh.loadFlatTriangleBuffer(triangles);
    make = () => {
      const m = new NodeMesh();
      m.loadFlatTriangleBuffer(triangles);
      return m;
    };
  } else {
    mesh.loadFlatTriangleBuffer(torus());
    const toolpather = new NodeToolpather();
    make = async () => {
      const stack = await toolpather.createRegionedSlice(model, '{"layerHeight": 0.1}').chunkStackPromise;
      if (kind === 'chunkStackChunks') stack.getAllChunks()[50].getRegion();
      return stack;
    };
  }
  const mb = (bytes) => bytes / (1 << 20);
  // What one object reports to the collector, where the test build's module can tell.
  let reported = null;
  const kitPath = path.join(outDir, 'tests', 'nodekolv_values_testkit.node');
  if (fs.existsSync(kitPath)) {
    const kit = require(kitPath);
    const base = kit.externalMemory();
    const kept = await make(0);
    reported = mb(kit.externalMemory() - base);
    if (!kept) throw new Error('no object');
  }
  if (global.gc) global.gc();
  const before = mb(process.memoryUsage().rss);
  let peak = before;
  const t0 = Date.now();
  for (let i = 0; i < counts[kind]; ++i) {
    const made = make(i);
    if (made instanceof Promise) await made;
    if (forced && (i + 1) % forcedEvery[kind] === 0) global.gc();
    if (mode !== 'sync') await new Promise((resolve) => setImmediate(resolve));
    peak = Math.max(peak, mb(process.memoryUsage().rss));
  }
  const end = mb(process.memoryUsage().rss);
  console.log(JSON.stringify({ faces: mesh.numFaces(), reported, before, peak, end, seconds: (Date.now() - t0) / 1000 }));
}

function main() {
  if (process.env.NODEKOLV_MEMORY_BENCH_CHILD) {
    const { kind, forced, model } = JSON.parse(process.env.NODEKOLV_MEMORY_BENCH_CHILD);
    child(kind, forced, model);
    return;
  }
  const script = path.resolve(__filename);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nodekolv-memory-'));
  const model = path.join(dir, 'torus.stl');
  writeStl(model, torus());
  console.log(`addon: ${path.join(outDir, 'nodekolv_addon.node')}; ${mode === 'sync' ? 'the loops never yield' : 'yielding after each object'}`);
  console.log('| Loop | reported per object | collections | RSS before | peak | end | time |');
  console.log('|---|---|---|---|---|---|---|');
  const ratios = [];
  for (const kind of Object.keys(counts)) {
    if (counts[kind] <= 0) continue;
    const peaks = [];
    for (const forced of [false, true]) {
      const flags = forced ? ['--expose-gc'] : [];
      const env = { ...process.env, NODEKOLV_MEMORY_BENCH_CHILD: JSON.stringify({ kind, forced, model }) };
      const r = spawnSync(process.execPath, [...flags, script, outDir, String(counts.orienter),
        String(counts.sliceOrienter), mode, String(counts.chunkStack), String(counts.mesh)], { encoding: 'utf8', env });
      if (r.status !== 0) {
        console.log(`${kind}: child failed (${r.status}): ${r.stderr}`);
        continue;
      }
      const f = JSON.parse(r.stdout.trim().split('\n').pop());
      peaks.push(f.peak);
      const what = {
        orienter: `${counts[kind]} Orienters, ${f.faces}-face sphere`,
        sliceOrienter: `${counts[kind]} SliceOrienters, ${f.faces}-face bracket`,
        chunkStack: `${counts[kind]} NodeChunkStacks, ${f.faces}-face torus, 0.1 mm`,
        chunkStackChunks: `${counts[kind]} NodeChunkStacks, chunks read`,
        mesh: `${counts[kind]} NodeMeshes, ${f.faces}-face torus`,
      }[kind];
      const collections = !forced ? 'left to the collector'
        : forcedEvery[kind] === 1 ? 'forced after each' : `forced every ${forcedEvery[kind]}th`;
      const reported = f.reported === null ? '-' : `${f.reported.toFixed(2)} MB`;
      console.log(`| ${what} | ${reported} | ${collections} | ` +
        `${f.before.toFixed(0)} MB | ${f.peak.toFixed(0)} MB | ${f.end.toFixed(0)} MB | ${f.seconds.toFixed(1)} s |`);
    }
    if (peaks.length === 2) ratios.push(`${kind} ${(peaks[0] / peaks[1]).toFixed(2)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`\npeak left to the collector / peak with forced collections: ${ratios.join(', ')}`);
}

main();
