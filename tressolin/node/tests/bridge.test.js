// The bridge: native futures to Promises, native callbacks from any thread to JavaScript functions.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { testkitPath, runChild } = require('./support');

const m = require(testkitPath);
const { _test } = m;
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('a future that is ready already still settles on a later turn', async () => {
  let settled = false;
  const promise = _test.resolve('int', 5, -1).then((v) => { settled = true; return v; });
  for (let i = 0; i < 5; ++i) await null;
  assert.strictEqual(settled, false);
  assert.strictEqual(await promise, 5);
});

test('futures made ready on other threads settle their own Promises', async () => {
  const values = [...Array(200).keys()];
  const results = await Promise.all(values.map((v) => _test.resolve('int', v, v % 7)));
  assert.deepStrictEqual(results, values);
  await assert.rejects(_test.reject('disconnected', '', 3), m.DisconnectedError);
});

test('sets from eight threads arrive once each, in each thread\'s order', async () => {
  const producers = 8;
  const perProducer = 5000;
  const next = new Array(producers).fill(0);
  let total = 0;
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const slot = new _test.Slot((producer, sequence) => {
    assert.strictEqual(sequence, next[producer], `producer ${producer}`);
    next[producer] += 1;
    if (++total === producers * perProducer) done();
  });
  slot.fire(producers, perProducer);
  await finished;
  slot.unset();
  await tick(20);
  assert.strictEqual(total, producers * perProducer);
});

test('sets handed in on the JavaScript thread are delivered later, in order, by one wake-up', async () => {
  const seen = [];
  const slot = new _test.Slot((producer, sequence) => seen.push(sequence));
  slot.push(1);
  slot.push(2);
  slot.push(3);
  assert.deepStrictEqual(seen, []);
  await tick(10);
  assert.deepStrictEqual(seen, [1, 2, 3]);
  slot.unset();
});

test('a callback unset or replaced drops what was queued for it', async () => {
  const old = [];
  const replacement = [];
  const slot = new _test.Slot((p, s) => old.push(s));
  slot.fireJoined(2, 100);
  slot.set((p, s) => replacement.push(s));
  slot.push(7);
  await tick(20);
  assert.deepStrictEqual(old, []);
  assert.deepStrictEqual(replacement, [7]);
  slot.fireJoined(1, 50);
  slot.unset();
  await tick(20);
  assert.deepStrictEqual(replacement, [7]);
  assert.throws(() => slot.set(42), { message: '42 is not callable.' });
});

test('a callback that unsets itself gets nothing more, not even sets of the same wake-up', async () => {
  const seen = [];
  const slot = new _test.Slot((p, s) => { seen.push(s); slot.unset(); });
  slot.fireJoined(1, 20);
  await tick(20);
  assert.deepStrictEqual(seen, [0]);
});

test('an exception of a callback is an uncaught exception of the host; delivery goes on', () => {
  const handled = runChild(`
    const { _test } = require(process.env.TESTKIT);
    const seen = [], caught = [];
    process.on('uncaughtException', (e) => caught.push(e.message));
    const slot = new _test.Slot((p, s) => { seen.push(s); if (s === 1) throw new Error('thrown by the callback'); });
    slot.push(1); slot.push(2);
    setTimeout(() => { slot.unset(); console.log(JSON.stringify({ seen, caught })); }, 50);`);
  assert.strictEqual(handled.status, 0, handled.stderr);
  assert.deepStrictEqual(JSON.parse(handled.stdout), { seen: [1, 2], caught: ['thrown by the callback'] });

  const unhandled = runChild(`
    const { _test } = require(process.env.TESTKIT);
    const slot = new _test.Slot(() => { throw new Error('nobody handles this'); });
    slot.push(1);`);
  assert.notStrictEqual(unhandled.status, 0);
  assert.match(unhandled.stderr, /nobody handles this/);
});

test('a pending Promise or a live callback keeps the process alive; settled or released ones do not', () => {
  const pending = runChild(`
    const { _test } = require(process.env.TESTKIT);
    _test.resolve('int', 1, 300).then((v) => console.log('settled', v));`);
  assert.strictEqual(pending.status, 0, pending.stderr);
  assert.strictEqual(pending.stdout.trim(), 'settled 1');
  assert.ok(pending.ms >= 300, `${pending.ms} ms`);

  const released = runChild(`
    const { _test } = require(process.env.TESTKIT);
    _test.resolve('int', 1, 0).then(() => {
      const slot = new _test.Slot(() => {});
      setTimeout(() => slot.unset(), 200);
      let collected = new _test.Slot(() => {});
      collected = null;
      setTimeout(() => global.gc(), 10);
    });`, { nodeArgs: ['--expose-gc'], timeout: 10000 });
  // Kept alive, it would run until the time runs out (slow machines, sanitizer builds: no bound
  // tighter than that).
  assert.strictEqual(released.signal, null, `still running after ${released.ms} ms`);
  assert.strictEqual(released.status, 0, released.stderr);

  const kept = runChild(`
    const { _test } = require(process.env.TESTKIT);
    globalThis.slot = new _test.Slot(() => {});`, { timeout: 1500 });
  assert.strictEqual(kept.signal, 'SIGTERM', 'still running when the time ran out');
});

test('a future that no continuation can watch rejects its Promise and lets the process exit', () => {
  const child = runChild(`
    const { _test } = require(process.env.TESTKIT);
    _test.watchStateless().then(
      () => console.log('resolved'),
      (e) => console.log('rejected', e instanceof Error, e.message.length > 0));`, { timeout: 10000 });
  assert.strictEqual(child.signal, null, 'the process hung');
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout.trim(), 'rejected true true');
});
