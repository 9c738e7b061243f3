'use strict';
const test = require('node:test');
const assert = require('node:assert');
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
