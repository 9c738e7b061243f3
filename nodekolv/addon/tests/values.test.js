'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { addonPath } = require('./support');

const kit = require(path.join(path.dirname(addonPath), 'tests', 'nodekolv_values_testkit.node'));

test('readers apply JavaScript conversions', () => {
  const o = { f: 3.9, s: '12', neg: -1, u: undefined };
  assert.deepStrictEqual([kit.read(o, 'f').int, kit.read(o, 's').int, kit.read(o, 'missing').int], [3, 12, 0]);
  assert.strictEqual(kit.read(o, 'neg').uint, 4294967295);
  const missing = kit.read(o, 'missing');
  assert.ok(Number.isNaN(missing.double) && Number.isNaN(missing.float));
  assert.deepStrictEqual([missing.string, missing.bool, missing.has], ['undefined', false, false]);
  assert.deepStrictEqual([kit.read(o, 'toString').has, kit.read(o, 'u').has], [true, true]);
  assert.strictEqual(kit.read({ x: 0.1 }, 'x').float, Math.fround(0.1));
  assert.strictEqual(kit.read({ x: 'a\0b' }, 'x').string, 'a');
  assert.throws(() => kit.read({ get x() { throw new Error('getter'); } }, 'x'), /getter/);
});

test('readers by index apply the same conversions; setAt writes each native kind', () => {
  const a = [3.9, '12', -1, 0.1, 'a\0b', 2 ** 40 + 0.5, {}];
  assert.deepStrictEqual([kit.readAt(a, 0).int, kit.readAt(a, 1).int, kit.readAt(a, 2).uint], [3, 12, 4294967295]);
  assert.deepStrictEqual([kit.readAt(a, 3).float, kit.readAt(a, 3).double], [Math.fround(0.1), 0.1]);
  assert.deepStrictEqual([kit.readAt(a, 4).string, kit.readAt(a, 5).int64, kit.readAt(a, 6).bool], ['a', 2 ** 40, true]);
  const missing = kit.readAt(a, 99);
  assert.deepStrictEqual([missing.bool, missing.int, missing.uint, missing.int64, missing.string], [false, 0, 0, 0, 'undefined']);
  assert.ok(Number.isNaN(missing.float) && Number.isNaN(missing.double));
  assert.deepStrictEqual(kit.writeAt(), [true, -7, -(2 ** 31), -1, Math.fround(0.1), 0.1, 'a']);
});

test('unsigned values are written as signed 32-bit integers', () => {
  assert.deepStrictEqual([kit.setUint(2 ** 31), kit.setUint(2 ** 32 - 1), kit.setUint(7)], [-(2 ** 31), -1, 7]);
});

test('isAbsentOrFalse', () => {
  for (const v of [undefined, null, false]) assert.strictEqual(kit.isAbsentOrFalse(v), true);
  for (const v of [0, '', NaN, true, {}]) assert.strictEqual(kit.isAbsentOrFalse(v), false);
});

test('JSON through the global JSON object', () => {
  assert.strictEqual(kit.stringify({ a: 1, b: [2] }), JSON.stringify({ a: 1, b: [2] }));
  assert.strictEqual(kit.stringify(), '');
  assert.deepStrictEqual(kit.parse('[1, 2]'), [1, 2]);
  assert.throws(() => kit.parse('{'), SyntaxError);
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => kit.stringify(cyclic), TypeError);
});
