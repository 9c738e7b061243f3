// Shared by the addon's tests: the built module, small meshes and temporary files.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const outDir = process.env.TM_OUT_DIR || path.join(__dirname, '..', '..', '..', 'build', 'out');
const addonPath = path.join(outDir, 'nodekolv_addon.node');
const electronAddonPath = path.join(outDir, 'nodekolv_addon_electron.node');
const sourceDir = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
const sharedData = path.join(sourceDir, '..', 'shared', 'data');
// The sanitizer build preloads AddressSanitizer into Node.js; the work runs several times as slow.
const underAddressSanitizer = /libasan/.test(process.env.LD_PRELOAD || '');

// An axis-aligned box as flat points and outward-wound faces.
function boxPointsAndFaces(x0, y0, z0, sx, sy, sz) {
  const points = [];
  for (const [x, y, z] of [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]) {
    points.push(x0 + x * sx, y0 + y * sy, z0 + z * sz);
  }
  const faces = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
    1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7];
  return { points, faces };
}

// The same box loaded into a new NodeMesh of the built module.
function boxMesh(...box) {
  const { NodeMesh } = require(addonPath);
  const mesh = new NodeMesh();
  const { points, faces } = boxPointsAndFaces(...box);
  mesh.loadFlatPointsAndFaces(points, faces);
  return mesh;
}

// The same box as a flat triangle buffer (nine numbers a triangle).
function boxTriangles(...box) {
  const { points, faces } = boxPointsAndFaces(...box);
  return faces.flatMap((i) => points.slice(3 * i, 3 * i + 3));
}

// A torus about the z axis (tube radius r around a circle of radius R, centred at z = r), as a
// flat triangle buffer of 2 n m outward-wound triangles.
function torusTriangles(R, r, n = 48, m = 24) {
  const at = (i, j) => {
    const u = (2 * Math.PI * i) / n;
    const v = (2 * Math.PI * j) / m;
    const w = R + r * Math.cos(v);
    return [w * Math.cos(u), w * Math.sin(u), r + r * Math.sin(v)];
  };
  const out = [];
  for (let i = 0; i < n; ++i) {
    for (let j = 0; j < m; ++j) {
      const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      out.push(...a, ...b, ...c, ...a, ...c, ...d);
    }
  }
  return out;
}

// A UV sphere resting on z = 0 (stacks rings of slices quads, fans at the poles), as a flat
// triangle buffer of 2 slices (stacks - 1) outward-wound triangles; the seam closes exactly. Used
// by the benchmarks in bench/nodekolv/.
function sphereTriangles(stacks, slices, radius) {
  const at = (i, j) => {
    const t = Math.PI * i / stacks, p = 2 * Math.PI * (j % slices) / slices;
    return [radius * Math.sin(t) * Math.cos(p), radius * Math.sin(t) * Math.sin(p), radius + radius * Math.cos(t)];
  };
  const out = [];
  for (let i = 0; i < stacks; ++i) {
    for (let j = 0; j < slices; ++j) {
      const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      if (i > 0) out.push(...a, ...b, ...d);
      if (i < stacks - 1) out.push(...b, ...c, ...d);
    }
  }
  return out;
}

// A binary STL file of the given triangle buffers (arrays or typed arrays, nine numbers a
// triangle). Also used by bench/nodekolv/addon_bench.js.
function writeStl(file, ...buffers) {
  const n = buffers.reduce((sum, b) => sum + b.length / 9, 0);
  const bytes = Buffer.alloc(84 + 50 * n);
  bytes.writeUInt32LE(n, 80);
  let t = 0;
  for (const triangles of buffers) {
    for (let i = 0; i < triangles.length; i += 9, ++t) {
      for (let k = 0; k < 9; ++k) bytes.writeFloatLE(triangles[i + k], 84 + 50 * t + 12 + 4 * k);
    }
  }
  fs.writeFileSync(file, bytes);
}

// n small facets that share no corner, as a binary STL: a shell each, so reading and preparing it
// take seconds.
function writeSoup(file, n) {
  const side = Math.ceil(Math.sqrt(n));
  const bytes = Buffer.alloc(84 + 50 * n);
  bytes.writeUInt32LE(n, 80);
  for (let i = 0; i < n; ++i) {
    const x = i % side, y = Math.floor(i / side);
    const corners = [x, y, 0, x + 0.5, y, 0, x, y + 0.5, 0.25];
    for (let k = 0; k < 9; ++k) bytes.writeFloatLE(corners[k], 84 + 50 * i + 12 + 4 * k);
  }
  fs.writeFileSync(file, bytes);
}

// The same soup as ASCII STL text, written in pieces: a million facets make some 160 MB.
function writeAsciiSoup(file, n) {
  const side = Math.ceil(Math.sqrt(n));
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, 'solid soup\n');
    const piece = [];
    for (let i = 0; i < n; ++i) {
      const x = i % side, y = Math.floor(i / side);
      piece.push(`facet normal 0 0 1\nouter loop\nvertex ${x} ${y} 0\nvertex ${x + 0.5} ${y} 0\n` +
        `vertex ${x} ${y + 0.5} 0.25\nendloop\nendfacet\n`);
      if (piece.length === 10000 || i === n - 1) fs.writeSync(fd, piece.splice(0).join(''));
    }
    fs.writeSync(fd, 'endsolid soup\n');
  } finally {
    fs.closeSync(fd);
  }
}

// The body of a worker that queues one background job of the addon at `addon`: a slicing run of
// `model` into `out` + workerData, or a 30 s orientation search step. It posts 'queued', then
// 'started' at the first layer and 'going on' as layers go on, every 100 ms at most.
function workerJob(addon, work, model, out) {
  return `
    const { parentPort, workerData } = require('node:worker_threads');
    const { NodeMesh, Orienter, NodeToolpather } = require(${JSON.stringify(addon)});
    if (${JSON.stringify(work)} === 'slice') {
      let told = 0;
      // The first layer, then that layers go on, every 100 ms at most.
      new NodeToolpather().runVantoliKolv(${JSON.stringify(model)}, ${JSON.stringify(out)} + workerData, (text) => {
        if (!text.startsWith('layer ') || Date.now() - told < 100) return;
        parentPort.postMessage(told === 0 ? 'started' : 'going on');
        told = Date.now();
      }, '{"layerHeight": 0.01}');
    } else {
      const m = new NodeMesh();
      m.loadFlatTriangleBuffer(${JSON.stringify(boxTriangles(0, 0, 0, 30, 10, 2))});
      new Orienter({ meshes: [m] })._searchOrientations(30000, null, () => true);
    }
    parentPort.postMessage('queued');`;
}

// `count` workers of the addon at `addon` each run `body`, which has `sphere` and `NodeMesh` and
// posts a message once its first load is done; half a second after the last has posted, the main
// thread (which loads the addon too if `mainLoads`) calls process.exit(). Gives the child's result
// and the milliseconds from that call to the child's end.
function endingOfWorkers(addon, body, sphere, mainLoads, count) {
  const worker = `
    const { parentPort } = require('node:worker_threads');
    const { NodeMesh } = require(${JSON.stringify(addon)});
    const sphere = ${JSON.stringify(sphere)};
    ${body}`;
  const child = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('node:worker_threads');
    if (${mainLoads}) require(${JSON.stringify(addon)});
    let loaded = 0;
    for (let i = 0; i < ${count}; ++i) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.on('error', () => {});
      w.once('message', () => {
        if (++loaded === ${count}) setTimeout(() => { console.log(Date.now()); process.exit(0); }, 500);
      });
    }`], { encoding: 'utf8', timeout: 300000 });
  return { child, ms: Date.now() - Number(child.stdout.trim()) };
}

// The ending of `count` workers of the addon at `addon`, seen by counting, not by the clock. Each
// worker makes one `mesh()` for each load (`once` true: one for all its loads) and loads `sphere`
// into it over and over; once every worker has finished `before` loads, the main thread (which
// loads the addon too if `mainLoads`) calls process.exit(). Its own "exit" listener, which runs
// after the addon's (the addon puts its own first), sets a flag that the workers read: so a load
// that begins with the flag set began after process.exit() had started, and, with the main
// thread's addon, after the addon had been told to stop. After each finished load a worker runs
// the collector (the child has --expose-gc) and writes one line to the standard output with
// the flag as the load began and the native memory its isolate reports, in meshes of the first
// load's report: a mesh dropped and collected but never freed still counts. Gives the child's
// result and, for each worker, its loads as {began, meshes} in order.
function countedEndingOfWorkers(addon, mesh, once, sphere, mainLoads, count, before, timeout = 300000) {
  const testkit = path.join(path.dirname(addon), 'tests', 'nodekolv_values_testkit.node');
  const worker = `
    const fs = require('node:fs');
    const { parentPort, workerData: { index, flag } } = require('node:worker_threads');
    const { NodeMesh } = require(${JSON.stringify(addon)});
    const kit = require(${JSON.stringify(testkit)});
    const exiting = new Int32Array(flag);
    const base = kit.externalMemory();
    let loads = 0, one = 0;
    function load(m) {
      const began = Atomics.load(exiting, 0);
      m.loadFromSTLFile(${JSON.stringify(sphere)});
      global.gc();
      const reported = kit.externalMemory() - base;
      if (one === 0) one = reported;
      fs.writeSync(1, index + ' ' + began + ' ' + (reported / one).toFixed(2) + '\\n');
      if (++loads === ${before}) parentPort.postMessage('ready');
    }
    if (${once}) { const m = ${mesh}; for (;;) load(m); }
    for (;;) load(${mesh});`;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const { Worker } = require('node:worker_threads');
    if (${mainLoads}) require(${JSON.stringify(addon)});
    const flag = new SharedArrayBuffer(4);
    let ready = 0;
    for (let index = 0; index < ${count}; ++index) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: { index, flag } });
      w.on('error', () => {});
      w.once('message', () => {
        if (++ready < ${count}) return;
        process.on('exit', () => Atomics.store(new Int32Array(flag), 0, 1));
        process.exit(0);
      });
    }`], { encoding: 'utf8', timeout });
  const loads = Array.from({ length: count }, () => []);
  for (const line of child.stdout.split('\n').filter(Boolean)) {
    const [index, began, meshes] = line.split(' ');
    loads[Number(index)].push({ began: began === '1', meshes: Number(meshes) });
  }
  return { child, loads };
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nodekolv-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = {
  addonPath, electronAddonPath, outDir, sourceDir, sharedData, underAddressSanitizer, boxPointsAndFaces, boxMesh, boxTriangles, torusTriangles, sphereTriangles, writeStl, writeSoup, writeAsciiSoup, tempDir, workerJob, endingOfWorkers, countedEndingOfWorkers,
};
