// The road of a slicing job against a full slicer: per model, the orientation searches (the
// SliceOrienter with the settings of examples/slice.js, and the Orienter), the slicing run in the
// chosen pose, and PrusaSlicer's `--export-gcode` of the same model in the same pose (skipped when
// `prusa-slicer` is not on the PATH), with the plated hull and the overhang area of the pose, and
// whether `velomarate --fast-test` passes on the toolpath.
// Usage: node bench/nodekolv/road_bench.js <build/out> [model ...]
// Models: sphere-20k, sphere-100k, sphere-1m, torus-20k, torus-100k, torus-1m, bracket (all by
// default); they are generated into a temporary folder.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const names = process.argv.slice(3);
const { NodeMesh, Orienter, SliceOrienter, NodeToolpather } = require(path.join(outDir, 'nodekolv_addon.node'));
const { sphereTriangles, writeStl } = require('../../nodekolv/addon/tests/support');

// The settings both slicers get: 0.2 mm layers, two perimeters, 15 % infill, four solid layers.
const kvlConfig = JSON.stringify({ layerHeight: 0.2, nozzleDiameter: 0.4, shells: 2, infillDensity: 0.15, solidLayers: 4 });
const prusaArgs = ['--layer-height', '0.2', '--first-layer-height', '0.2', '--nozzle-diameter', '0.4',
  '--filament-diameter', '1.75', '--perimeters', '2', '--fill-density', '15%', '--top-solid-layers', '4',
  '--bottom-solid-layers', '4'];

// --- Models, as flat Float32Arrays of triangle corners (9 numbers a triangle). ---
function sphere(triangles, radius = 25) {
  // slices x (stacks - 2) quads and two fans: 2 slices (stacks - 1) triangles.
  const stacks = Math.round(Math.sqrt(triangles / 4)) + 1;
  const slices = Math.round(triangles / (2 * (stacks - 1)));
  return Float32Array.from(sphereTriangles(stacks, slices, radius));
}

function torus(triangles, R = 30, r = 10) {
  const nv = Math.max(8, Math.round(Math.sqrt(triangles / 2 * r / R)));
  const nu = Math.round(triangles / (2 * nv));
  const at = (i, j) => {
    const u = 2 * Math.PI * (i % nu) / nu, v = 2 * Math.PI * (j % nv) / nv;
    return [(R + r * Math.cos(v)) * Math.cos(u), (R + r * Math.cos(v)) * Math.sin(u), r + r * Math.sin(v)];
  };
  const out = new Float32Array(nu * nv * 18);
  let k = 0;
  const put = (p) => { out[k++] = p[0]; out[k++] = p[1]; out[k++] = p[2]; };
  for (let i = 0; i < nu; ++i) {
    for (let j = 0; j < nv; ++j) {
      const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      put(a); put(b); put(c); put(a); put(c); put(d);
    }
  }
  return out;
}

// The shelf bracket of libkvl's orientation test: touching boxes (base, wall, lip, hook).
function bracket() {
  const out = [];
  const box = (x0, y0, z0, x1, y1, z1) => {
    const p = [[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0], [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]];
    for (const q of [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]) {
      out.push(...p[q[0]], ...p[q[1]], ...p[q[2]], ...p[q[0]], ...p[q[2]], ...p[q[3]]);
    }
  };
  box(0, 0, 0, 40, 30, 3);
  box(0, 0, 3, 40, 3, 25);
  box(10, 3, 22, 30, 8, 25);
  box(10, -5, 20, 30, 0, 25);
  return Float32Array.from(out);
}

const models = {
  'sphere-20k': () => sphere(20000), 'sphere-100k': () => sphere(100000), 'sphere-1m': () => sphere(1000000),
  'torus-20k': () => torus(20000), 'torus-100k': () => torus(100000), 'torus-1m': () => torus(1000000),
  bracket,
};

// --- The pose. ---
// Rx(x) Ry(y) Rz(z) about the fixed axes, as the searches give their Euler angles.
function rotate(triangles, [x, y, z]) {
  const cx = Math.cos(x), sx = Math.sin(x), cy = Math.cos(y), sy = Math.sin(y), cz = Math.cos(z), sz = Math.sin(z);
  const m = [
    [cy * cz, -cy * sz, sy],
    [sx * sy * cz + cx * sz, -sx * sy * sz + cx * cz, -sx * cy],
    [-cx * sy * cz + sx * sz, cx * sy * sz + sx * cz, cx * cy],
  ];
  const out = new Float32Array(triangles.length);
  for (let i = 0; i < triangles.length; i += 3) {
    const p = [triangles[i], triangles[i + 1], triangles[i + 2]];
    for (let r = 0; r < 3; ++r) out[i + r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
  }
  return out;
}

function convexHullArea(points) {
  if (points.length < 3) return 0;
  points.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  const half = (list) => {
    const h = [];
    for (const p of list) {
      while (h.length >= 2 && cross(h[h.length - 2], h[h.length - 1], p) <= 0) h.pop();
      h.push(p);
    }
    h.pop();
    return h;
  };
  const hull = half(points).concat(half(points.slice().reverse()));
  let a = 0;
  for (let i = 0; i < hull.length; ++i) {
    const p = hull[i], q = hull[(i + 1) % hull.length];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return Math.abs(a) / 2;
}

// The hull of the cut through the middle of the first layer, and the area of the faces whose normal
// points more than 45 degrees below horizontal, above the first layer.
function poseMeasures(triangles, layer = 0.2) {
  let zmin = Infinity;
  for (let i = 2; i < triangles.length; i += 3) zmin = Math.min(zmin, triangles[i]);
  const cut = zmin + layer / 2, top = zmin + layer;
  const points = [];
  let overhang = 0;
  for (let i = 0; i < triangles.length; i += 9) {
    const p = [0, 1, 2].map((k) => [triangles[i + 3 * k], triangles[i + 3 * k + 1], triangles[i + 3 * k + 2]]);
    for (let k = 0; k < 3; ++k) {
      const a = p[k], b = p[(k + 1) % 3];
      if ((a[2] - cut) * (b[2] - cut) < 0) {
        const t = (cut - a[2]) / (b[2] - a[2]);
        points.push([a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])]);
      }
    }
    const u = [p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]];
    const v = [p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]];
    const n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
    const twice = Math.hypot(n[0], n[1], n[2]);
    if (!(twice > 0)) continue;
    if (n[2] / twice < -Math.SQRT1_2 && Math.min(p[0][2], p[1][2], p[2][2]) > top - 1e-6) overhang += twice / 2;
  }
  return { platedHull: convexHullArea(points), overhang };
}

function seconds(t0) { return Number(process.hrtime.bigint() - t0) / 1e9; }

async function runModel(name, dir) {
  const triangles = models[name]();
  const file = path.join(dir, `${name}.stl`);
  writeStl(file, triangles);
  const mesh = new NodeMesh();
  mesh.loadFromSTLFile(file);
  const row = { name, triangles: triangles.length / 9 };

  // The Orienter with its defaults (100,000 faces per shell), 20 candidates.
  let t0 = process.hrtime.bigint();
  const orienter = new Orienter({ meshes: [mesh], seed: 1 });
  orienter._searchOrientations(-1, 20);
  row.orienter = seconds(t0);
  row.orienterSimplify = orienter.getSearchStats().simplifyTimeMs / 1000;

  // The SliceOrienter as the road runs it: 500 faces, six steps of ten candidates.
  t0 = process.hrtime.bigint();
  const sliceOrienter = new SliceOrienter({
    configuration: JSON.parse(kvlConfig), gaggle: [mesh], options: { desiredFacesPerMesh: 500 },
    seed: 1, initialTemp: 20, coolingFactor: 0.9,
  });
  let best;
  for (let step = 0; step < 6; ++step) best = sliceOrienter._searchOrientations(-1, 10);
  row.orient = seconds(t0);
  row.orientSimplify = (sliceOrienter.getStats().timesMs.simplify || 0) / 1000;
  row.angles = best.eulerAngles;
  row.contact = best.scores.contactArea;

  const toolpath = path.join(dir, `${name}.json`);
  t0 = process.hrtime.bigint();
  const job = new NodeToolpather().runVantoliKolv(file, toolpath, () => {}, kvlConfig, JSON.stringify(best.eulerAngles));
  try {
    await job.sliceCompletionPromise;
    row.slice = seconds(t0);
  } catch (e) {
    row.slice = NaN;
    row.sliceError = e.message;
  }

  // The planner's checks on the toolpath the road wrote.
  const velomarate = path.join(outDir, 'velomarate');
  if (row.sliceError === undefined && fs.existsSync(velomarate)) {
    const machine = path.join(__dirname, '..', '..', 'acceleration', 'tests', 'fixtures', 'xy_4axis.json');
    const check = spawnSync(velomarate, ['-c', machine, '--fast-test', toolpath], { encoding: 'utf8' });
    row.fastTest = check.status === 0 ? 'passes' : `fails (${check.status})`;
  } else {
    row.fastTest = 'not run';
  }

  const posed = rotate(triangles, best.eulerAngles);
  Object.assign(row, poseMeasures(posed));
  const posedFile = path.join(dir, `${name}-posed.stl`);
  writeStl(posedFile, posed);
  t0 = process.hrtime.bigint();
  const prusa = spawnSync('prusa-slicer', ['--export-gcode', ...prusaArgs, '-o', path.join(dir, `${name}.gcode`), posedFile],
    { encoding: 'utf8' });
  if (prusa.error) row.full = null;
  else if (prusa.status !== 0) row.full = `failed: ${(prusa.stderr || prusa.stdout).trim().split('\n').pop()}`;
  else row.full = seconds(t0);
  return row;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'road-bench-'));
  try {
    console.log('| Model | Triangles | SliceOrienter (simplify) | Slice | Orient + slice | Full slicer | Orienter (simplify) | Pose [x, y, z] rad | Contact | Plated hull | Overhang | velomarate --fast-test |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (const name of names.length ? names : Object.keys(models)) {
      if (!models[name]) throw new Error(`unknown model ${name}; known: ${Object.keys(models).join(', ')}`);
      const r = await runModel(name, dir);
      const s = (x) => (typeof x === 'number' ? `${x.toFixed(2)} s` : x === null ? 'not installed' : x);
      console.log(`| ${r.name} | ${r.triangles} | ${s(r.orient)} (${s(r.orientSimplify)}) | ${r.sliceError || s(r.slice)} | ` +
        `${s(r.orient + r.slice)} | ${s(r.full)} | ${s(r.orienter)} (${s(r.orienterSimplify)}) | ` +
        `[${r.angles.map((a) => a.toFixed(2)).join(', ')}] | ${r.contact.toFixed(0)} mm² | ${r.platedHull.toFixed(0)} mm² | ${r.overhang.toFixed(0)} mm² | ${r.fastTest} |`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e instanceof Error ? e.stack : e);
  process.exit(1);
});
