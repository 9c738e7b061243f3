// The generated part of Printer against the simulated printer: the prototype, every catalogue
// method walked from a table kept apart from methods.json (fixtures/method_table.json, so a wrong
// row of the generator's table fails here), the argument conversions, support checks and
// refusals.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { addonPath } = require('./support');
const { Sim, connect, catalogue } = require('./sim');

const tressolin = require(addonPath);
const finder = new tressolin.PrinterFinder();

const { methods } = require('./fixtures/method_table.json');
const notifications = catalogue.notifications;

// A sample argument and the JSON the printer should receive for it, per parameter kind.
function sample(kind, n) {
  switch (kind) {
    case 'string': return ['text ' + n, 'text ' + n];
    case 'int': return [-n - 1, -n - 1];
    case 'unsigned': return [-1, 4294967295];
    case 'double': return [n + 0.25, n + 0.25];
    case 'bool': return [true, true];
    case 'json': return [{ n, list: [1, 'a', null] }, { n, list: [1, 'a', null] }];
  }
  throw new Error(kind);
}
const falsy = { string: '', int: 0, unsigned: 0, double: 0, bool: false, json: null };
// A reply of each result kind and what the Promise resolves with.
const replies = {
  json: [{ a: [1, { b: 'c' }], d: null }, { a: [1, { b: 'c' }], d: null }],
  nothing: [null, null],
  bool: [true, true],
  int: [-42, -42],
  double: [-1.5, -1.5],
  string: ['secret text', 'secret text'],
};

test('the prototype holds the 244 generated functions in catalogue order, then the own members', () => {
  const expected = [];
  for (const m of methods) expected.push(m.name, m.name + 'IsSupported');
  for (const n of notifications) expected.push(`set${n.name}Callback`, `unset${n.name}Callback`);
  assert.strictEqual(expected.length, 244);
  const names = Object.getOwnPropertyNames(tressolin.Printer.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(names, [...expected, 'disconnect', 'isConnected', 'address', 'apiVersion',
    'Put', 'cancelPut', 'Get', 'setCameraFrameNotification', 'unsetCameraFrameNotification']);
  assert.strictEqual(names[242], 'setFirwareUpdatesInfoChangeCallback');
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(tressolin.Printer.prototype, name);
    assert.strictEqual(d.value.length, 0, name);
  }
  const generated = Object.getOwnPropertyDescriptor(tressolin.Printer.prototype, 'Ping');
  assert.deepStrictEqual([generated.writable, generated.enumerable, generated.configurable], [true, true, true]);
});

test('the generator\'s table holds the same 112 rows as the independent one', () => {
  const columns = ({ name, wire, since, result, log_parameters, parameters }) =>
    ({ name, wire, since, result, log_parameters, parameters: parameters.map(({ key, kind, optional }) => ({ key, kind, optional })) });
  assert.strictEqual(methods.length, 112);
  assert.deepStrictEqual(catalogue.methods.map(columns), methods.map(columns));
});

test('Printer cannot be constructed from JavaScript, and refuses foreign receivers', () => {
  for (const args of [[], [1, 2], [{}, {}], [undefined, undefined]]) {
    assert.throws(() => new tressolin.Printer(...args), { message: 'Cannot directly instantiate a Printer' });
  }
  const P = tressolin.Printer.prototype;
  for (const receiver of [{}, P, new tressolin.PrinterInfo(), finder]) {
    assert.throws(() => P.Ping.call(receiver), TypeError);
    assert.throws(() => P.PrintIsSupported.call(receiver), TypeError);
    assert.throws(() => P.setStateNotificationCallback.call(receiver, () => {}), TypeError);
    assert.throws(() => P.apiVersion.call(receiver), TypeError);
  }
});

test('every catalogue method sends its parameters and resolves with its result kind', async (t) => {
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => printer.disconnect());
  assert.strictEqual(methods.length, 112);
  let calls = 0;
  for (const method of methods) {
    // Required arguments only, then every argument with optionals that are false, 0, "" or null.
    const requiredOnly = [[], {}];
    const everything = [[], {}];
    let n = 0;
    for (const p of method.parameters) {
      const [value, sent] = sample(p.kind, n++);
      if (!p.optional) {
        requiredOnly[0].push(value);
        requiredOnly[1][p.key] = sent;
      }
      everything[0].push(p.optional ? falsy[p.kind] : value);
      everything[1][p.key] = p.optional ? falsy[p.kind] : sent;
    }
    const [reply, expected] = replies[method.result];
    assert.strictEqual(printer[method.name + 'IsSupported'](), true, method.name);
    for (const [args, sent] of method.parameters.length ? [requiredOnly, everything] : [requiredOnly]) {
      await sim.script(method.wire, { result: reply });
      const result = await printer[method.name](...args);
      assert.deepStrictEqual(result, expected, method.name);
      const params = await sim.lastParams(method.wire);
      assert.deepStrictEqual(params ?? {}, sent, method.name);
      ++calls;
    }
  }
  assert.strictEqual(calls, 63 * 2 + 49);
});

test('a reply that fails at the printer or does not convert rejects the Promise', async (t) => {
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => printer.disconnect());
  await sim.script('ping', { error: { code: -32000, message: 'Printer busy' } });
  await assert.rejects(printer.Ping(), (e) => e.constructor === Error && /Printer busy/.test(e.message));
  await sim.script('get_available_z_offset_adjustment', { result: 'not a number' });
  await assert.rejects(printer.GetAvailableZOffsetAdjustment(), Error);
  // A call still waiting when the connection ends is rejected, never left pending.
  await sim.script('get_config', { hold: true });
  const waiting = printer.GetConfig();
  printer.disconnect();
  await assert.rejects(waiting, Error);
});

test('arguments: missing, undefined, null, numbers converted, JSON that does not parse', async (t) => {
  const sim = await Sim.start(t, { args: ['--no-param-check'] });
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => printer.disconnect());
  await sim.script('*', { result: null }, 1000);
  const cases = [
    // [call, wire, params sent]
    [() => printer.Authorize(), 'authorize', { username: 'undefined' }],
    [() => printer.Authorize('u', undefined, 's'), 'authorize', { username: 'u', local_secret: 's' }],
    [() => printer.Authorize('u', null), 'authorize', { username: 'u', palvorin_token: 'null' }],
    [() => printer.ClearZPauseMm(), 'clear_z_pause_mm', { z_pause_mm: 0 }],
    [() => printer.OpenQueue(), 'open_queue', { clear: false }],
    [() => printer.PutTerm('f', 1, -1), 'put_term', { file_id: 'f', length: 1, crc: 4294967295 }],
    [() => printer.LoadPrintTool(2.9), 'load_print_tool', { index: 2 }],
    [() => printer.LoadPrintTool('3'), 'load_print_tool', { index: 3 }],
    [() => printer.LoadPrintTool(2 ** 32 + 7), 'load_print_tool', { index: 7 }],
    [() => printer.ProcessMethod('m'), 'process_method', { method: 'm' }],
    [() => printer.ProcessMethod('m', null), 'process_method', { method: 'm', params: null }],
    [() => printer.Home([1, 'x'], 0), 'home', { axes: [1, 'x'], preheat: false }],
    [() => printer.SetZAdjustedOffset(-0.125), 'set_z_adjusted_offset', { offset: -0.125 }],
    [() => printer.RegisterClientName({ toString() { return 'named'; } }), 'register_client_name', { name: 'named' }],
    [() => printer.Ping(1, 2), 'ping', {}],
    // Texts and JSON texts whole, past a NUL character.
    [() => printer.RegisterClientName('a\0b'), 'register_client_name', { name: 'a\0b' }],
    [() => printer.ProcessMethod('m\0n', { k: 'x\0y' }), 'process_method', { method: 'm\0n', params: { k: 'x\0y' } }],
  ];
  for (const [call, wire, sent] of cases) {
    await call();
    assert.deepStrictEqual(await sim.lastParams(wire), sent, call.toString());
  }

  // Refused at once, nothing sent.
  await sim.command('clear_transcript');
  const cyclic = {};
  cyclic.self = cyclic;
  const refusals = [
    [() => printer.Home(), { message: /^ParseError: / }],
    [() => printer.RunDiagnostics(), { message: /^ParseError: / }],
    [() => printer.MachineQueryCommand('f'), { message: /^ParseError: / }],
    [() => printer.Home(() => {}), { message: /^ParseError: / }],
    [() => printer.Home(cyclic), TypeError],
    [() => printer.RegisterClientName(Symbol('s')), TypeError],
    [() => printer.ClearZPauseMm({ valueOf() { throw new RangeError('mine'); } }), { name: 'RangeError', message: 'mine' }],
    // Not finite: JSON has no spelling for these.
    [() => printer.SetZAdjustedOffset(), { name: 'RangeError', message: 'offset must be a finite number' }],
    [() => printer.SetZAdjustedOffset(Infinity), RangeError],
  ];
  for (const [call, expected] of refusals) assert.throws(call, expected, call.toString());
  const sent = (await sim.command('transcript', { dir: 'in', kind: 'request' })).events;
  assert.deepStrictEqual(sent, []);
});

test('support checks compare versions as numbers; unsupported methods throw at once', async (t) => {
  const versions = [['1.10.0', true], ['1.8.0', true], ['1.8', false], ['1.7.9', false]];
  for (const [version, supported] of versions) {
    const sim = await Sim.start(t, { args: ['--api-version', version] });
    const { printer } = await connect(tressolin, finder, sim);
    assert.strictEqual(printer.apiVersion(), version);
    // Authorize needs 1.8.0.
    assert.strictEqual(printer.AuthorizeIsSupported('ignored'), supported, version);
    if (!supported) {
      await sim.command('clear_transcript');
      assert.throws(() => printer.Authorize('u'), (e) =>
        e instanceof tressolin.MethodNotSupportedError && e.message === 'tressolin.MethodNotSupportedError');
      assert.deepStrictEqual(await sim.received('authorize'), []);
    }
    printer.disconnect();
    // Still answered from the version read at connection.
    assert.strictEqual(printer.AuthorizeIsSupported(), supported);
  }
  const sim = await Sim.start(t, { args: ['--no-api-version'] });
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => printer.disconnect());
  assert.strictEqual(printer.apiVersion(), '');
  for (const m of methods) assert.strictEqual(printer[m.name + 'IsSupported'](), false, m.name);
});

// Versions compare number by number, a proper prefix being the lower.
function atLeast(version, minimum) {
  const a = version.split('.').map(Number);
  const b = minimum.split('.').map(Number);
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) return a[i] > b[i];
  return a.length >= b.length;
}

test('every method\'s minimum version: supported at it, refused just below it', async (t) => {
  // Just below "1.10.0" is "1.10" (no version lies between a proper prefix and its extension).
  const minimums = [...new Set(methods.map((m) => m.since))];
  const versions = minimums.flatMap((v) => [v, v.split('.').slice(0, -1).join('.')]);
  const sim = await Sim.start(t);
  for (const version of versions) {
    await sim.command('set', { api_version: version });
    const { printer } = await connect(tressolin, finder, sim);
    assert.strictEqual(printer.apiVersion(), version);
    const wrong = methods.filter((m) => printer[m.name + 'IsSupported']() !== atLeast(version, m.since));
    assert.deepStrictEqual(wrong.map((m) => `${m.name} (${m.since})`), [], 'at ' + version);
    // The refusal happens at the call, before anything is sent.
    const refused = methods.find((m) => !atLeast(version, m.since) && m.parameters.every((p) => p.optional));
    if (refused) {
      await sim.command('clear_transcript');
      assert.throws(() => printer[refused.name](), tressolin.MethodNotSupportedError, refused.name);
      assert.deepStrictEqual(await sim.received(refused.wire), []);
    }
    printer.disconnect();
  }
});
