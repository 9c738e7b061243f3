// PrinterInfo: the five properties and their conversions, objects made from native records.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { addonPath, testkitPath, runChild } = require('./support');

const { PrinterInfo } = require(addonPath);
const kit = require(testkitPath);

test('a new PrinterInfo is the empty record, with or without new, whatever it is given', () => {
  for (const info of [new PrinterInfo(), new PrinterInfo('x', 1), PrinterInfo('uid', 'address'), PrinterInfo()]) {
    assert.ok(info instanceof PrinterInfo);
    assert.deepStrictEqual(
      { uid: info.uid, address: info.address, name: info.name, connType: info.connType, info: info.info },
      { uid: '', address: '', name: '', connType: 'invalid', info: null });
    assert.deepStrictEqual(Object.keys(info), ['uid', 'address', 'name', 'connType', 'info']);
  }
});

test('the five properties behave as plain data: own, assignable, enumerable, configurable', () => {
  const info = new PrinterInfo();
  for (const name of ['uid', 'address', 'name', 'connType', 'info']) {
    const d = Object.getOwnPropertyDescriptor(info, name);
    assert.deepStrictEqual([typeof d.get, typeof d.set, d.enumerable, d.configurable],
      ['function', 'function', true, true], name);
  }
  // An application can wrap one...
  const { get, set } = Object.getOwnPropertyDescriptor(info, 'name');
  const seen = [];
  Object.defineProperty(info, 'name', { get, set(v) { seen.push(v); set.call(this, v.toUpperCase()); }, enumerable: true, configurable: true });
  info.name = 'bench';
  assert.deepStrictEqual([info.name, seen], ['BENCH', ['bench']]);
  // ...or replace it by a plain value, or delete it; other objects keep theirs.
  Object.defineProperty(info, 'uid', { value: 'stub', writable: true });
  assert.strictEqual(info.uid, 'stub');
  assert.strictEqual(delete info.address, true);
  assert.strictEqual(info.address, undefined);
  assert.strictEqual(new PrinterInfo().address, '');
});

test('text properties take any value as text', () => {
  const info = new PrinterInfo();
  for (const [value, text] of [[42, '42'], [null, 'null'], [undefined, 'undefined'], ['ünï', 'ünï'], [{}, '[object Object]']]) {
    info.uid = value;
    info.address = value;
    info.name = value;
    assert.deepStrictEqual([info.uid, info.address, info.name], [text, text, text]);
  }
  assert.throws(() => { info.uid = Symbol('s'); }, TypeError);
  assert.strictEqual(info.uid, '[object Object]', 'a failed conversion changes nothing');
});

test('connType takes exactly the three texts', () => {
  const info = new PrinterInfo();
  for (const [value, text] of [['usb', 'usb'], ['network', 'network'], ['reflector', 'reflector'], ['USB', 'invalid'],
    [' usb', 'invalid'], ['invalid', 'invalid'], [2, 'invalid'], ['', 'invalid']]) {
    info.connType = value;
    assert.strictEqual(info.connType, text, String(value));
  }
});

test('info goes through JSON.stringify and back; each read is a new object', () => {
  const info = new PrinterInfo();
  const value = { firmware: { version: [1, 2] }, ok: true, name: 'x' };
  info.info = value;
  const first = info.info;
  assert.deepStrictEqual(first, value);
  assert.notStrictEqual(first, info.info);
  first.ok = false;
  assert.strictEqual(info.info.ok, true);
  info.info = 'text';
  assert.strictEqual(info.info, 'text');
  info.info = { kept: 1 };
  for (const bad of [undefined, () => 1]) {
    assert.throws(() => { info.info = bad; }, (e) => e.constructor === Error && e.message.startsWith('ParseError: '));
  }
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => { info.info = cyclic; }, TypeError);
  assert.deepStrictEqual(info.info, { kept: 1 });
});

test('objects made from native records copy them; accessors refuse other receivers', async () => {
  const made = await kit._test.printerInfo('ab\0cd', 'tcp:127.0.0.1:9999', 'Bench', 2, { serial: 'S1' }, 0);
  assert.ok(made instanceof kit.PrinterInfo);
  assert.deepStrictEqual(
    { uid: made.uid, address: made.address, name: made.name, connType: made.connType, info: made.info },
    { uid: 'ab', address: 'tcp:127.0.0.1:9999', name: 'Bench', connType: 'usb', info: { serial: 'S1' } });
  made.name = 'Renamed';
  assert.deepStrictEqual(kit._test.recordOf(made), {
    uid: 'ab\0cd', address: 'tcp:127.0.0.1:9999', machineName: 'Renamed', connectionType: 2, info: { serial: 'S1' },
  });
  const plain = { uid: 'x', address: 'y', name: 'z', connType: 'usb', info: null };
  assert.throws(() => kit._test.recordOf(plain), TypeError);
  const getter = Object.getOwnPropertyDescriptor(made, 'uid').get;
  assert.throws(() => getter.call(plain), TypeError);
  assert.throws(() => getter.call(new kit.QuilthawError(0)), TypeError);
});

// The host refuses every call into a terminated worker: the module's calls then end quietly
// instead of throwing natively out of the callback (which aborts the process).
test('terminating a worker inside the module\'s synchronous calls ends it cleanly', () => {
  const worker = `
    const { parentPort } = require('node:worker_threads');
    const { PrinterInfo } = require(process.env.ADDON);
    parentPort.postMessage('calling');
    for (;;) {
      const info = new PrinterInfo();
      Object.assign(info, { uid: 'u', address: 'a', name: 'n', connType: 'lan' });
      info.info = { k: [info.uid, info.address, info.connType] };
      JSON.stringify(info);
    }`;
  const child = runChild(`
    const { Worker } = require('node:worker_threads');
    let left = 5;
    const round = () => {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.once('message', () => setTimeout(() => w.terminate().then((code) => {
        console.log('terminated', code);
        if (--left > 0) round();
      }), 100));
    };
    round();`);
  assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
  assert.strictEqual(child.stdout, 'terminated 1\n'.repeat(5));
});
