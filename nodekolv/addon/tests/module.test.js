'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { addonPath, electronAddonPath } = require('./support');

const addon = require(addonPath);

test('exports its five names in order, from one binary under both names', () => {
  assert.deepStrictEqual(Object.keys(addon), ['getVersion', 'NodeMesh', 'Orienter', 'SliceOrienter', 'NodeToolpather']);
  assert.strictEqual(typeof addon.getVersion(1, 2), 'string');
  const electron = require(electronAddonPath);
  assert.deepStrictEqual(Object.keys(electron), Object.keys(addon));
});

test('construction with and without new gives instances of the class', () => {
  const a = new addon.NodeMesh();
  const b = addon.NodeMesh('ignored');
  assert.ok(a instanceof addon.NodeMesh);
  assert.ok(b instanceof addon.NodeMesh);
  assert.strictEqual(b.constructor, addon.NodeMesh);
  assert.deepStrictEqual(Object.getOwnPropertyNames(addon.NodeMesh.prototype).sort(),
    ['constructor', 'dumpFlatFaces', 'dumpFlatVertices', 'flatTransform', 'isWatertight',
      'loadFlatPointsAndFaces', 'loadFlatTriangleBuffer', 'loadFromSTLFile', 'numFaces', 'numVertices']);
});

test('a receiver of the wrong class is refused with a TypeError', () => {
  const { numFaces } = addon.NodeMesh.prototype;
  for (const receiver of [{}, 3, undefined, Object.create(addon.NodeMesh.prototype)]) {
    assert.throws(() => numFaces.call(receiver), TypeError);
  }
  assert.throws(() => addon.Orienter.prototype.bestString.call(new addon.NodeMesh()), TypeError);
});

test('constructor failures are thrown as strings', () => {
  for (const make of [() => new addon.SliceOrienter(), () => addon.SliceOrienter(3)]) {
    let thrown;
    try { make(); } catch (e) { thrown = e; }
    assert.strictEqual(typeof thrown, 'string');
  }
});

test('prototype methods and statics are writable, enumerable and configurable', async (t) => {
  const { NodeToolpather } = addon;
  const dir = require('./support').tempDir(t);
  const cube = require('node:path').join(dir, 'cube.stl');
  const { writeStl, boxTriangles } = require('./support');
  writeStl(cube, boxTriangles(0, 0, 0, 4, 4, 4));
  const stack = await new NodeToolpather().createBasicSlice(cube, '{"layerHeight": 1}').chunkStackPromise;
  const classes = [addon.NodeMesh, addon.Orienter, addon.SliceOrienter, NodeToolpather, stack.constructor,
    stack.getAllChunks()[0].constructor];
  const plain = { writable: true, enumerable: true, configurable: true };
  for (const C of classes) {
    const names = Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor');
    assert.ok(names.length >= 2, C.name);
    for (const name of names) {
      const { value, ...attributes } = Object.getOwnPropertyDescriptor(C.prototype, name);
      assert.strictEqual(typeof value, 'function', `${C.name}.${name}`);
      assert.deepStrictEqual(attributes, plain, `${C.name}.prototype.${name}`);
    }
  }
  const { value, ...attributes } = Object.getOwnPropertyDescriptor(addon.SliceOrienter, 'getBasicConfiguration');
  assert.strictEqual(typeof value, 'function');
  assert.deepStrictEqual(attributes, plain);
  // So an application can wrap one, and put it back.
  const original = addon.NodeMesh.prototype.numFaces;
  addon.NodeMesh.prototype.numFaces = function wrapped() { return original.call(this) + 1000; };
  assert.strictEqual(new addon.NodeMesh().numFaces(), 1000);
  addon.NodeMesh.prototype.numFaces = original;
  assert.strictEqual(new addon.NodeMesh().numFaces(), 0);
});

test('native memory is reported to the collector: dropped orienters are collected unforced', () => {
  // Without the report each orienter looks like a small object to the collector, and a loop that
  // makes little JavaScript garbage never collects them.
  const script = `
    const { NodeMesh, Orienter, SliceOrienter } = require(${JSON.stringify(addonPath)});
    const { torusTriangles, boxMesh } = require(${JSON.stringify(require.resolve('./support'))});
    let collected = 0;
    const registry = new FinalizationRegistry(() => { ++collected; });
    (async () => {
      const mesh = new NodeMesh();
      mesh.loadFlatTriangleBuffer(torusTriangles(20, 5, 96, 48));
      const box = boxMesh(0, 0, 0, 20, 20, 20);
      const made = 40;
      for (let i = 0; i < made; ++i) {
        registry.register(new Orienter({ meshes: [mesh], maxSimpleFaces: 2000 }), 'orienter');
        registry.register(new SliceOrienter({ gaggle: [box], configuration: { layerHeight: 0.05 } }), 'slice');
        await new Promise((r) => setImmediate(r));
      }
      await new Promise((r) => setTimeout(r, 200));
      console.log(JSON.stringify({ made: 2 * made, collected }));
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const { made, collected } = JSON.parse(r.stdout);
  assert.ok(collected >= made / 2, `${collected} of ${made} collected`);
});
