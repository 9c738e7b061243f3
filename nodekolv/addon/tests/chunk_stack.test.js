'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, outDir, boxTriangles, torusTriangles, writeStl, tempDir } = require('./support');

const { NodeToolpather } = require(addonPath);

// A closed polygon's signed area (shoelace).
function area(loop) {
  let a = 0;
  for (let i = 0; i < loop.length; ++i) {
    const [x0, y0] = loop[i];
    const [x1, y1] = loop[(i + 1) % loop.length];
    a += x0 * y1 - x1 * y0;
  }
  return a / 2;
}

function models(t) {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  const torus = path.join(dir, 'torus.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  writeStl(torus, torusTriangles(8, 3));
  return { cube, torus };
}

test('a 10 mm cube at 0.2 mm: 50 chunks, each a 10 mm square at its layer', async (t) => {
  const { cube } = models(t);
  const tp = new NodeToolpather();
  const job = tp.createRegionedSlice(cube, '{"layerHeight": 0.2}');
  assert.deepStrictEqual(Object.keys(job), ['chunkStackPromise', 'cancelFunc']);
  const stack = await job.chunkStackPromise;
  assert.deepStrictEqual([stack.getMinX(), stack.getMaxX(), stack.getMinY(), stack.getMaxY()], [0, 10, 0, 10]);
  assert.strictEqual(stack.getLowerZ(), 0);
  assert.ok(Math.abs(stack.getUpperZ() - 10) < 1e-9);
  const chunks = stack.getAllChunks();
  assert.strictEqual(chunks.length, 50);
  chunks.forEach((chunk, k) => {
    const p = chunk.getPosition();
    assert.deepStrictEqual(Object.keys(p), ['lower_z', 'upper_z', 'nozzle_offset']);
    assert.ok(Math.abs(p.lower_z - 0.2 * k) < 1e-9 && Math.abs(p.upper_z - 0.2 * (k + 1)) < 1e-9, `chunk ${k}`);
    assert.strictEqual(p.nozzle_offset, 0);
    const region = chunk.getRegion();
    assert.strictEqual(region.length, 1, `chunk ${k}`);
    assert.strictEqual(region[0].length, 4);
    assert.ok(Math.abs(Math.abs(area(region[0])) - 100) < 1e-6);
    for (const [x, y] of region[0]) assert.ok((x === 0 || x === 10) && (y === 0 || y === 10));
  });
  // The position is read-only; every call makes new chunk objects.
  const p = chunks[3].getPosition();
  assert.throws(() => { p.lower_z = 99; }, TypeError);
  assert.ok(Math.abs(p.lower_z - 0.6) < 1e-9);
  assert.notStrictEqual(stack.getAllChunks()[0], chunks[0]);
});

test('a torus: regioned chunks have an outline and a hole, basic ones the outline only', async (t) => {
  const { torus } = models(t);
  const tp = new NodeToolpather();
  const [regioned, basic, filled] = await Promise.all([
    tp.createRegionedSlice(torus, '').chunkStackPromise,
    tp.createBasicSlice(torus, '').chunkStackPromise,
    tp.createFilledSlice(torus, '').chunkStackPromise,
  ]);
  const middle = (stack) => {
    const chunks = stack.getAllChunks();
    return chunks[Math.floor(chunks.length / 2)].getRegion();
  };
  const r = middle(regioned);
  assert.strictEqual(r.length, 2);
  const [outer, hole] = r.map(area);
  assert.ok(Math.sign(outer) !== Math.sign(hole), 'outline and hole wind opposite ways');
  assert.ok(Math.abs(outer) > Math.abs(hole));
  // At mid-height the ring reaches from R - r to R + r.
  assert.ok(Math.abs(Math.abs(outer) - Math.PI * 11 * 11) < 0.02 * Math.PI * 121);
  assert.ok(Math.abs(Math.abs(hole) - Math.PI * 5 * 5) < 0.05 * Math.PI * 25);
  assert.strictEqual(middle(basic).length, 1);
  const f = middle(filled);
  assert.strictEqual(f.length, 2);
  assert.ok(Math.abs(area(f[0])) < Math.abs(outer), 'the filled region lies inside the perimeters');
  assert.deepStrictEqual([basic.getMinX(), basic.getMaxX()], [regioned.getMinX(), regioned.getMaxX()]);
});

test('constructors reached from JavaScript: an empty stack, "need chunk", no foreign handles', async (t) => {
  const { cube } = models(t);
  const stack = await new NodeToolpather().createBasicSlice(cube, '').chunkStackPromise;
  const Stack = stack.constructor;
  const empty = new Stack();
  assert.deepStrictEqual(empty.getAllChunks(), []);
  assert.deepStrictEqual([empty.getMinX(), empty.getMaxY(), empty.getLowerZ(), empty.getUpperZ()], [0, 0, 0, 0]);
  assert.throws(() => new Stack({}), (e) => typeof e === 'string');
  const Chunk = stack.getAllChunks()[0].constructor;
  for (const args of [[], [1], [1, 2], [stack]]) {
    assert.throws(() => new Chunk(...args), (e) => e === 'need chunk', `${args.length} arguments`);
  }
});

test('chunks outlive a dropped stack, which is freed once its chunks are', (t) => {
  const script = `
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const settle = () => new Promise((r) => setTimeout(r, 10));
    let freed = false;
    const registry = new FinalizationRegistry(() => { freed = true; });
    (async () => {
      let stack = await new NodeToolpather().createRegionedSlice(process.argv[1], '').chunkStackPromise;
      registry.register(stack, 'stack');
      let chunks = stack.getAllChunks();
      const before = JSON.stringify([chunks[7].getRegion(), chunks[7].getPosition()]);
      stack = null;
      for (let i = 0; i < 5; ++i) { global.gc(); await settle(); }
      const after = JSON.stringify([chunks[7].getRegion(), chunks[7].getPosition()]);
      console.log('kept', !freed, after === before, chunks.length);
      chunks = null;
      for (let i = 0; i < 5 && !freed; ++i) { global.gc(); await settle(); }
      console.log('freed', freed);
    })();`;
  const { cube } = models(t);
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script, cube], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /kept true true 50\nfreed true\n/);
});

test('a stack tells the collector its native memory and gives it back in one collection with its chunks', (t) => {
  // Held from native code, the stack would outlive its chunks' collection by another one, and
  // dropped stacks would pile up at twice the memory before the collector took them.
  const script = `
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const kit = require(${JSON.stringify(path.join(outDir, 'tests', 'nodekolv_values_testkit.node'))});
    const turns = async () => { for (let i = 0; i < 3; ++i) await new Promise((r) => setImmediate(r)); };
    (async () => {
      const tp = new NodeToolpather();
      await turns();
      const base = kit.externalMemory();
      let stack = await tp.createRegionedSlice(process.argv[1], '{"layerHeight": 0.1}').chunkStackPromise;
      const reported = kit.externalMemory() - base;
      let chunks = stack.getAllChunks();
      const points = chunks.reduce((n, c) => n + c.getRegion().reduce((m, loop) => m + loop.length, 0), 0);
      stack = null;
      global.gc();
      await turns();
      const heldByChunks = kit.externalMemory() - base;
      chunks = null;
      global.gc();
      await turns();
      console.log(JSON.stringify({ points, reported, heldByChunks, afterOne: kit.externalMemory() - base }));
    })();`;
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(20, 5, 96, 48));
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script, torus], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const { points, reported, heldByChunks, afterOne } = JSON.parse(r.stdout);
  assert.strictEqual(points, 38400);
  // At least the points' coordinates, and not wildly more than the chunks, loops and points hold.
  assert.ok(reported >= 16 * points && reported <= 200 * points, `${reported} bytes reported`);
  assert.strictEqual(heldByChunks, reported);
  assert.ok(Math.abs(afterOne) < reported / 10, `${afterOne} of ${reported} bytes still reported`);
});
