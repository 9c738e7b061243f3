// QuilthawError: construction, getters, the three constant tables and the argument step's log.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, tempDir, logMessages } = require('./support');
const catalogue = require('./fixtures/catalogue.json');

const tressolin = require(addonPath);
const { QuilthawError } = tressolin;

const fields = (e) => ({ error: e.error, title: e.title, message: e.message, type: e.type, action: e.action });
const kFilled = 'The selected print was sliced for a A, but a B is attached. Please reslice for a B. (Error 1048)';

test('the constant tables', () => {
  const { Error: codes, Type, Action } = QuilthawError;
  assert.strictEqual(Object.keys(codes).length, 190);
  const values = Object.values(codes);
  assert.strictEqual(new Set(values).size, 190);
  assert.strictEqual(values.filter((v) => v < 256).length, 75);
  for (const [name, value] of Object.entries({
    kNone: 0, kOk: 256, kMorvelError: 500, kZPause: 501, kCriticalMorvelError: 1500, kDiagnostisUknownTestError: 298,
    kWifiPasswordInvalid: 902, kWifiSsidRequired: 901, kWifiGeneralError: 900, kThermocoupleOutOfRange: 66,
    kPrintRaftDisabled: 1052, kInsufficientUsbSpace: 1051,
  })) assert.strictEqual(codes[name], value, name);
  assert.strictEqual(codes.kDiagnosticsUnknownTestError, undefined);
  for (const [code, entry] of Object.entries(catalogue)) assert.strictEqual(codes[entry.name], Number(code), entry.name);
  assert.deepStrictEqual({ ...Type }, { NONE: 0, TOOL_ERROR: 1, FILAMENT_ERROR: 2, GENERAL_ERROR: 3, ZPAUSE: 4, SAD_BOT: 5, CHAMBER_ERROR: 6 });
  assert.deepStrictEqual({ ...Action }, {
    ACKNOWLEDGE: 0, CHANGE_FILAMENT: 1, PREHEAT_TIMEOUT: 2, ZPAUSED: 3, UNLOAD_FILAMENT: 4, ATTACH_TOOL: 5,
    CALIBRATE_Z: 6, ACKNOWLEDGE_OR_CONTINUE: 7,
  });
  for (const table of [codes, Type, Action]) {
    assert.strictEqual(typeof table, 'function');
    assert.strictEqual(table(), undefined);
    assert.deepStrictEqual(Object.getOwnPropertyDescriptor(table, Object.keys(table)[0]),
      { value: table[Object.keys(table)[0]], writable: true, enumerable: true, configurable: true });
  }
});

test('every code gives its catalogue entry through JavaScript', () => {
  for (const [code, entry] of Object.entries(catalogue)) {
    if (entry.keys.length) continue;
    assert.deepStrictEqual(fields(new QuilthawError(Number(code))),
      { error: Number(code), title: entry.title, message: entry.message, type: entry.type, action: entry.action });
  }
});

test('the code argument converts as ToInt32; codes without entries give the empty record', () => {
  const args = { file_tool: 'A', current_tool: 'B' };
  for (const [code, error] of [[undefined, 0], [12.9, 12], [2 ** 32 + 256, 256], ['1048', 1048], [null, 0], [-5, -5], [5, 5]]) {
    assert.strictEqual(new QuilthawError(code, args).error, error, String(code));
  }
  assert.strictEqual(new QuilthawError().error, 0);
  assert.deepStrictEqual(fields(new QuilthawError(5)), { error: 5, title: '', message: '', type: 0, action: 0 });
  assert.deepStrictEqual(fields(new QuilthawError(0)),
    { error: 0, title: 'System Error', message: 'Oops, we have a problem (Error 0: None).', type: 0, action: 0 });
  assert.throws(() => new QuilthawError(Symbol('code')), TypeError);
  const thrown = new RangeError('mine');
  assert.throws(() => new QuilthawError({ valueOf() { throw thrown; } }), (e) => e === thrown);
});

test('a call without new constructs with its arguments', () => {
  const e = QuilthawError(1048, { file_tool: 'A', current_tool: 'B' });
  assert.ok(e instanceof QuilthawError);
  assert.deepStrictEqual(fields(e), fields(new QuilthawError(1048, { file_tool: 'A', current_tool: 'B' })));
  assert.strictEqual(QuilthawError(1013).error, 1013);
  assert.strictEqual(QuilthawError().error, 0);
});

test('instances are plain read-only objects', () => {
  const e = new QuilthawError(1013);
  assert.ok(!(e instanceof Error));
  assert.strictEqual(e.code, undefined);
  assert.strictEqual(e.stack, undefined);
  const before = fields(e);
  for (const name of ['message', 'title', 'type', 'action', 'error']) {
    try { e[name] = 'changed'; } catch { /* strict mode refuses the assignment */ }
  }
  assert.deepStrictEqual(fields(e), before);
  // Getter-only, with the attributes of a plain property: an application may wrap or stub them.
  for (const name of ['action', 'type', 'error', 'title', 'message']) {
    const d = Object.getOwnPropertyDescriptor(e, name);
    assert.deepStrictEqual([typeof d.get, d.set, d.enumerable, d.configurable], ['function', undefined, true, true], name);
  }
  const stubbed = new QuilthawError(0);
  Object.defineProperty(stubbed, 'message', { value: 'stub' });
  assert.strictEqual(stubbed.message, 'stub');
  assert.strictEqual(new QuilthawError(0).message, 'Oops, we have a problem (Error 0: None).');
});

test('code 1048: its arguments, and what a caller gets without them', (t) => {
  const file = path.join(tempDir(t), 'quilthaw.log');
  tressolin.setLog(file);
  const failure = (e) => e.constructor === Error && e.message.startsWith('Failed to get error info for error 1048: ');
  // [second argument, message or null for a failure, new log entries]
  const cases = [
    [{ file_tool: 'A', current_tool: 'B' }, kFilled, []],
    [{ file_tool: 'A', current_tool: 'B', extra: 1 }, kFilled, []],
    [{ current_tool: 'B', file_tool: 7 }, kFilled.replace('a A', 'a 7'), []],
    [undefined, null, ['Expected 2 arguments for error 1048; received 0']],
    ['not an object', null, ['Expected 2 arguments for error 1048; received 0']],
    [[1, 2], null, ['Expected 2 arguments for error 1048; received 0']],
    [{ file_tool: 'A' }, null, ['Expected 2 arguments for error 1048; received 1']],
    [{ file_tool: 'A', other: 'B' }, null, ['Argument not found for key "current_tool" for error 1048']],
    [{ file_tool: 1.5, current_tool: 'B' }, null, ['Received unexpected type in source for key: file_tool']],
    [{ file_tool: false, current_tool: 'B' }, null, ['Received unexpected type in source for key: file_tool']],
    [() => 1, null, []],
  ];
  for (const [args, message, logged] of cases) {
    const label = JSON.stringify(args) ?? String(args);
    const before = logMessages(file).length;
    if (message) {
      assert.strictEqual(new QuilthawError(1048, args).message, message, label);
    } else {
      assert.throws(() => new QuilthawError(1048, args), failure, label);
    }
    const entries = logMessages(file).slice(before);
    assert.deepStrictEqual(entries.slice(0, logged.length), logged, label);
    if (!message) assert.match(entries[entries.length - 1], /^Failed to get error info for error 1048: /, label);
  }
  // The argument step's entries name the printer error object's constructor as where they come from.
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const heads = lines.flatMap((line, i) => (lines[i + 3]?.startsWith('Expected 2 arguments') ? [[line, lines[i + 1]]] : []));
  assert.ok(heads.length > 0);
  for (const [head, fn] of heads) {
    assert.match(head, /quilthaw_error_wrapper\.cpp:\d+: error$/);
    assert.match(fn, /QuilthawErrorWrapper::QuilthawErrorWrapper\(/);
  }
  assert.strictEqual(new QuilthawError(1013, 'ignored').error, 1013);
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => new QuilthawError(1048, cyclic), TypeError);
});
