'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  addonPath, outDir, sharedData, boxPointsAndFaces, boxTriangles, sphereTriangles, writeStl, tempDir,
  underAddressSanitizer,
} = require('./support');

const { NodeMesh } = require(addonPath);

test('a new mesh is empty', () => {
  const m = new NodeMesh();
  assert.strictEqual(m.numVertices(), 0);
  assert.strictEqual(m.numFaces(), 0);
  assert.deepStrictEqual([m.dumpFlatVertices(), m.dumpFlatFaces()], [[], []]);
  assert.strictEqual(m.isWatertight(), false);
});

test('points and faces append, indices local to each call', () => {
  const m = new NodeMesh();
  const points = [0, 0, 0, 1, 0, 0, 0, 1, 0];
  assert.strictEqual(m.loadFlatPointsAndFaces(points, [0, 1, 2]), false);
  assert.deepStrictEqual(m.dumpFlatVertices(), points);
  assert.deepStrictEqual(m.dumpFlatFaces(), [0, 1, 2]);
  m.loadFlatPointsAndFaces(points, [0, 1, 2]);
  assert.deepStrictEqual([m.numVertices(), m.numFaces()], [6, 2]);
  assert.deepStrictEqual(m.dumpFlatFaces(), [0, 1, 2, 3, 4, 5]);

  const box = new NodeMesh();
  const { points: p, faces: f } = boxPointsAndFaces(0, 0, 0, 2, 3, 4);
  assert.strictEqual(box.loadFlatPointsAndFaces(p, f), true);
  assert.strictEqual(box.isWatertight(), true);
});

test('a triangle buffer merges corners equal in single precision', () => {
  const A = [0, 0, 0], B = [1, 0, 0], C = [0, 1, 0], D = [1, 1, 0];
  const m = new NodeMesh();
  m.loadFlatTriangleBuffer([...A, ...B, ...C, ...C, ...B, ...D]);
  assert.deepStrictEqual(m.dumpFlatVertices(), [...A, ...B, ...C, ...D]);
  assert.deepStrictEqual(m.dumpFlatFaces(), [0, 1, 2, 2, 1, 3]);

  const near = new NodeMesh();
  near.loadFlatTriangleBuffer([0, 0, 0, 1, 0, 0, 0, 1, 0, -0, 0, 0, 1.00000001, 0, 0, 0, 0, 1]);
  assert.strictEqual(near.numVertices(), 4);

  const tenth = new NodeMesh();
  tenth.loadFlatTriangleBuffer(new Float64Array([0.1, 0, 0, 1, 0, 0, 0, 1, 0]));
  assert.strictEqual(tenth.dumpFlatVertices()[0], 0.10000000149011612);

  // Whole triangles only: what follows the last one is ignored, whatever it holds.
  for (const rest of [[5, 5, 5], [NaN], [1, Infinity, 2, 3, 4, 5, 6, 7]]) {
    const one = new NodeMesh();
    one.loadFlatTriangleBuffer([...A, ...B, ...C, ...rest]);
    assert.deepStrictEqual([one.numVertices(), one.numFaces()], [3, 1], String(rest));
  }

  const box = new NodeMesh();
  assert.strictEqual(box.loadFlatTriangleBuffer(boxTriangles(0, 0, 0, 1, 1, 1)), true);
  assert.deepStrictEqual([box.numVertices(), box.numFaces()], [8, 12]);
});

test('bad input is refused and leaves the mesh unchanged', () => {
  const m = new NodeMesh();
  m.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0], [0, 1, 2]);
  const before = [m.dumpFlatVertices(), m.dumpFlatFaces()];
  const cases = [
    ['NaN in a triangle buffer', () => m.loadFlatTriangleBuffer([0, 0, 0, 1, NaN, 0, 0, 1, 0])],
    ['infinite point', () => m.loadFlatPointsAndFaces([0, 0, Infinity, 1, 0, 0, 0, 1, 0], [0, 1, 2])],
    ['face index out of range', () => m.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0], [0, 1, 3])],
    ['negative face index', () => m.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0], [0, -1, 2])],
    ['points not in threes', () => m.loadFlatPointsAndFaces([0, 0, 0, 1], [])],
    ['faces not in threes', () => m.loadFlatPointsAndFaces([0, 0, 0], [0, 0])],
    ['short matrix', () => m.flatTransform([1, 0, 0])],
    ['infinite matrix number', () => m.flatTransform([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, Infinity, 0, 0, 1])],
    ['NaN matrix number', () => m.flatTransform([NaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])],
    ['matrix number beyond single precision', () => m.flatTransform([1e39, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])],
    ['matrix moving a vertex out of range', () => m.flatTransform([3e38, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3e38, 0, 0, 1])],
    ['no array', () => m.loadFlatTriangleBuffer()],
    ['missing file', () => m.loadFromSTLFile('/nonexistent/x.stl')],
    ['path with NUL', () => m.loadFromSTLFile('/nonexistent\0/etc/passwd')],
  ];
  for (const [name, call] of cases) {
    assert.throws(call, (e) => typeof e === 'string' || e instanceof TypeError, name);
    assert.deepStrictEqual([m.dumpFlatVertices(), m.dumpFlatFaces()], before, name);
  }
});

test('faces with repeated corners and faces the kernel refuses are left out', () => {
  const m = new NodeMesh();
  // A degenerate buffer triangle, then one whose corners all merge.
  m.loadFlatTriangleBuffer([0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2]);
  assert.deepStrictEqual([m.numVertices(), m.numFaces()], [3, 0]);
  // Three faces on one edge: the third makes the edge complex and is refused.
  const fan = new NodeMesh();
  fan.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1], [0, 1, 2, 1, 0, 3, 0, 1, 4]);
  assert.deepStrictEqual([fan.numVertices(), fan.numFaces()], [5, 2]);
});

test('flatTransform works in single precision, column-major', () => {
  const m = new NodeMesh();
  m.loadFlatPointsAndFaces([1, 2, 3, 0.1, 0, 0, 0, 1, 0], [0, 1, 2]);
  m.flatTransform([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1]);
  assert.deepStrictEqual(m.dumpFlatVertices().slice(0, 3), [11, 22, 33]);
  assert.strictEqual(m.dumpFlatVertices()[3], Math.fround(Math.fround(0.1) + 10));
  const r = new NodeMesh();
  r.loadFlatPointsAndFaces([1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 1, 2]);
  r.flatTransform([0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);  // quarter turn about z
  assert.deepStrictEqual(r.dumpFlatVertices().map((v) => v + 0), [0, 1, 0, -1, 0, 0, 0, 0, 1]);
});

test('an STL file replaces the mesh with its first shell', (t) => {
  const dir = tempDir(t);
  const two = path.join(dir, 'two.stl');
  writeStl(two, boxTriangles(0, 0, 0, 1, 1, 1), boxTriangles(5, 0, 0, 1, 1, 1));
  const m = new NodeMesh();
  m.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0], [0, 1, 2]);
  assert.strictEqual(m.loadFromSTLFile(two), true);
  assert.deepStrictEqual([m.numVertices(), m.numFaces()], [8, 12]);
  assert.ok(m.dumpFlatVertices().every((c) => c <= 1), 'the box at the origin');
  const empty = path.join(dir, 'empty.stl');
  writeStl(empty);
  assert.throws(() => m.loadFromSTLFile(empty), /IOError/);
  assert.strictEqual(m.numFaces(), 12);
});

// Shells let go in a load give their pages back before they are freed (the mesh held before, the
// further shells, and the reader's whole shell once it is split): only those, and only on success.
// Shells of 200,000 facets, so that every big array spans whole huge pages.
test('a big mesh loaded over a big mesh keeps what it read, also after a failed load', (t) => {
  const dir = tempDir(t);
  const sphere = sphereTriangles(201, 500, 50);
  const apart = sphere.map((c, i) => (i % 3 === 0 ? c + 200 : c));
  const one = path.join(dir, 'one.stl'), two = path.join(dir, 'two.stl'), bad = path.join(dir, 'bad.stl');
  writeStl(one, sphere);
  writeStl(two, sphere, apart);
  writeStl(bad, apart, [...sphere.slice(0, -1), NaN]);  // refused at its last facet
  // The dumps' bytes, compared whole (element by element they take seconds).
  const dump = (mesh) => Buffer.concat([new Float64Array(mesh.dumpFlatVertices()), new Int32Array(mesh.dumpFlatFaces())]
    .map((a) => Buffer.from(a.buffer)));
  const fresh = new NodeMesh();
  const watertight = fresh.loadFromSTLFile(one);  // false: the bottom pole's corners stay apart
  const expected = dump(fresh);
  const m = new NodeMesh();
  for (const file of [two, one, two]) {
    assert.strictEqual(m.loadFromSTLFile(file), watertight, file);
    assert.ok(dump(m).equals(expected), file);
  }
  assert.throws(() => m.loadFromSTLFile(bad), /not a finite number/);
  assert.ok(dump(m).equals(expected), 'after the failed load');
});

// The host runs the finalizers of collected objects only once its loop turns: a script that drops
// meshes in a synchronous loop held every one of them until then.
test('meshes dropped in a synchronous loop are freed while it runs', (t) => {
  const dir = tempDir(t);
  const sphere = path.join(dir, 'sphere.stl');
  writeStl(sphere, sphereTriangles(301, 500, 50));  // 300,000 facets
  const script = `
    const { NodeMesh } = require(${JSON.stringify(addonPath)});
    const kit = require(${JSON.stringify(path.join(outDir, 'tests', 'nodekolv_values_testkit.node'))});
    const base = kit.externalMemory(), rss = process.memoryUsage().rss;
    let one = 0, most = 0;
    for (let i = 0; i < 10; ++i) {
      const m = new NodeMesh();
      m.loadFromSTLFile(process.argv[1]);
      if (i === 0) one = kit.externalMemory() - base;
      global.gc();
      most = Math.max(most, kit.externalMemory() - base);
    }
    console.log(JSON.stringify({ one, most, grown: process.memoryUsage().rss - rss }));`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script, sphere], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const { one, most, grown } = JSON.parse(r.stdout);
  // The mesh loaded last and the one before it, still in scope when the collector last ran.
  assert.ok(most <= 2 * one, `${most} bytes reported, ${one} for one mesh`);
  // AddressSanitizer keeps what is freed in a quarantine of its own.
  if (!underAddressSanitizer) {
    assert.ok(grown < 5 * one, `${grown} bytes more resident, ${one} reported for one mesh`);
  }
});

test('the ADMesh sample files load', (t) => {
  const dir = path.join(sharedData, 'meshes', 'admesh-block');
  if (!fs.existsSync(dir)) { t.skip(`no shared data at ${dir}`); return; }
  for (const name of fs.readdirSync(dir).filter((f) => f.endsWith('.stl'))) {
    const m = new NodeMesh();
    let result;
    try { result = m.loadFromSTLFile(path.join(dir, name)); } catch (e) {
      assert.strictEqual(typeof e, 'string', name);  // a file the importer refuses fails cleanly
      continue;
    }
    assert.strictEqual(typeof result, 'boolean', name);
    assert.strictEqual(m.dumpFlatFaces().length, 3 * m.numFaces(), name);
  }
  const block = new NodeMesh();
  assert.strictEqual(block.loadFromSTLFile(path.join(dir, 'basic.stl')), true);
  assert.ok(block.numFaces() >= 12);
});
