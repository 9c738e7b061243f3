// Arguments into native values and results back.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { testkitPath } = require('./support');

const { _test } = require(testkitPath);

test('argument conversions', () => {
  const withToString = { toString: () => 'own text' };
  // [kind, value, what the native side gets]
  const cases = [
    ['text', undefined, 'undefined'], ['text', null, 'null'], ['text', 5, '5'], ['text', {}, '[object Object]'],
    ['text', withToString, 'own text'], ['text', 'ünï ✓', 'ünï ✓'],
    ['int', undefined, 0], ['int', null, 0], ['int', 3.9, 3], ['int', -3.9, -3], ['int', 2 ** 31, -(2 ** 31)],
    ['int', 2 ** 32 + 5, 5], ['int', '12', 12], ['int', NaN, 0], ['int', Infinity, 0],
    ['unsigned', -1, 4294967295], ['unsigned', 2 ** 32 + 7, 7], ['unsigned', undefined, 0],
    ['double', undefined, NaN], ['double', '2.5', 2.5], ['double', null, 0],
    ['bool', undefined, false], ['bool', null, false], ['bool', 'x', true], ['bool', 0, false], ['bool', {}, true],
    ['json', { a: 1 }, '{"a":1}'], ['json', '{"a":1}', '"{\\"a\\":1}"'], ['json', null, 'null'],
    ['json', [1, 'x', true], '[1,"x",true]'], ['json', { toJSON: () => ({ b: 2 }) }, '{"b":2}'],
  ];
  for (const [kind, value, expected] of cases) {
    assert.deepStrictEqual(_test.argument(kind, value), expected, `${kind} ${String(value)}`);
  }
});

test('optional arguments are absent only when undefined', () => {
  assert.deepStrictEqual(_test.argument('optionalBool'), { given: false });
  assert.deepStrictEqual(_test.argument('optionalBool', undefined), { given: false });
  assert.deepStrictEqual(_test.argument('optionalBool', null), { given: true, value: false });
  assert.deepStrictEqual(_test.argument('optionalText', null), { given: true, value: 'null' });
  assert.deepStrictEqual(_test.argument('optionalText', 0), { given: true, value: '0' });
});

test('JSON arguments that do not parse throw a logged ParseError; JavaScript exceptions pass unchanged', () => {
  for (const value of [undefined, () => 1, Symbol('s')]) {
    assert.throws(() => _test.argument('json', value), (e) => e.constructor === Error && e.message.startsWith('ParseError: '));
  }
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => _test.argument('json', cyclic), TypeError);
  const thrown = new RangeError('mine');
  assert.throws(() => _test.argument('text', { toString() { throw thrown; } }), (e) => e === thrown);
  assert.throws(() => _test.argument('json', { toJSON() { throw thrown; } }), (e) => e === thrown);
  assert.throws(() => _test.argument('text', Symbol('s')), TypeError);
});

test('JSON.stringify is looked up at every call', (t) => {
  const original = JSON.stringify;
  t.after(() => { JSON.stringify = original; });
  JSON.stringify = () => '{"replaced":true}';
  assert.strictEqual(_test.argument('json', 1), '{"replaced":true}');
});

test('result conversions', async () => {
  // [kind, native value, JavaScript value]
  const cases = [
    ['int', -7, -7], ['unsigned', 4294967295, -1], ['unsigned', 2147483648, -2147483648],
    ['unsigned', 2147483647, 2147483647], ['double', 0.1, 0.1], ['bool', 1, true],
    ['string', 'before\0after', 'before'], ['string', 'ünï', 'ünï'], ['void', null, null], ['shared', null, null],
    ['json', { a: [1, 2.5, 'x', null, true, { b: {} }] }, { a: [1, 2.5, 'x', null, true, { b: {} }] }],
    ['json', 'a string', 'a string'], ['json', 2 ** 53, 2 ** 53], ['json', -3, -3],
  ];
  for (const [kind, value, expected] of cases) {
    assert.deepStrictEqual(await _test.resolve(kind, value, 0), expected, `${kind} ${String(value)}`);
  }
});

test('a JSON result keeps "__proto__" as an own key and never sets the prototype', async () => {
  const result = await _test.resolve('json', JSON.parse('{"__proto__": {"polluted": true}, "x": 1}'), 0);
  assert.strictEqual(Object.getPrototypeOf(result), Object.prototype);
  assert.deepStrictEqual(Object.keys(result), ['__proto__', 'x']);
  assert.strictEqual(result.polluted, undefined);
  assert.strictEqual({}.polluted, undefined);
});

test('byte results arrive as ArrayBuffers that own their bytes', async () => {
  const empty = await _test.resolve('bytes', '', 0);
  assert.ok(empty instanceof ArrayBuffer);
  assert.strictEqual(empty.byteLength, 0);
  const kept = await _test.resolve('bytes', 'abc', 0);
  await _test.resolve('bytes', 'xyz', 0);
  global.gc?.();
  assert.deepStrictEqual([...new Uint8Array(kept)], [97, 98, 99]);
});
