// The module entry: exports in order, setLog, loading in a worker thread and twice in one process.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath, electronAddonPath, testkitPath, tempDir, logMessages, runChild } = require('./support');

const tressolin = require(addonPath);
const { _test } = require(testkitPath);

const kExports = [
  'setLog', 'DisconnectedError', 'MethodNotSupportedError', 'AuthRejectedError', 'AuthTimedOutError',
  'UnauthorizedError', 'AuthNoCloudError', 'PrinterInfo', 'PrinterFinder', 'Printer', 'QuilthawError',
];

test('exports in order; the Electron deliverable is the same binary', () => {
  assert.deepStrictEqual(Object.keys(tressolin), kExports);
  assert.ok(fs.readFileSync(addonPath).equals(fs.readFileSync(electronAddonPath)));
  assert.deepStrictEqual(Object.keys(require(electronAddonPath)), kExports);
});

// One sequence, since the log is process-wide: the in-memory log's entries are replayed into the
// first file, a second file gets only what follows it, a failed switch keeps the current log.
test('setLog replays, switches, and refuses a path it cannot open', (t) => {
  const dir = tempDir(t);
  assert.throws(() => _test.throwNative('runtime', 'before any file'));
  const first = path.join(dir, 'first.log');
  fs.writeFileSync(first, 'old content\n');
  assert.strictEqual(tressolin.setLog(first), undefined);
  assert.throws(() => _test.throwNative('runtime', 'into the first'));
  const firstMessages = logMessages(first);
  assert.ok(!fs.readFileSync(first, 'utf8').includes('old content'), 'the file is truncated');
  assert.ok(firstMessages.indexOf('before any file') >= 0);
  assert.ok(firstMessages.indexOf('before any file') < firstMessages.indexOf('into the first'));

  const second = path.join(dir, 'second.log');
  tressolin.setLog(second);
  assert.throws(() => _test.throwNative('runtime', 'into the second'));
  assert.deepStrictEqual(logMessages(second), ['into the second']);
  assert.ok(!logMessages(first).includes('into the second'));

  const missing = path.join(dir, 'no such dir', 'x.log');
  assert.throws(() => tressolin.setLog(missing), (e) => e.constructor === Error && e.message === `Failed to open log file ${missing}`);
  assert.ok(logMessages(second).includes(`Failed to open log file ${missing}`), 'logged in the log still in place');
  assert.throws(() => _test.throwNative('runtime', 'still the second'));
  assert.ok(logMessages(second).includes('still the second'));
});

test('setLog() without a path opens "undefined" in the current directory', (t) => {
  const dir = tempDir(t);
  const child = runChild(`require(process.env.ADDON).setLog(); console.log('ok')`, { cwd: dir });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.ok(fs.existsSync(path.join(dir, 'undefined')));
});

test('a symbol as the path is passed to the caller unchanged; a path holding NUL is refused', (t) => {
  assert.throws(() => tressolin.setLog(Symbol('x')), TypeError);
  const cut = path.join(tempDir(t), 'cut.log');
  assert.throws(() => tressolin.setLog(cut + '\0x'), { name: 'TypeError', message: 'path must not contain NUL characters' });
  assert.ok(!fs.existsSync(cut));
});

test('loads twice in one process and in a worker thread; each load has its own classes', async () => {
  const again = { exports: {} };
  process.dlopen(again, addonPath);
  assert.deepStrictEqual(Object.keys(again.exports), kExports);
  assert.notStrictEqual(again.exports.DisconnectedError, tressolin.DisconnectedError);
  assert.strictEqual(new again.exports.QuilthawError(256).title, 'System Error');

  const testkitAgain = { exports: {} };
  process.dlopen(testkitAgain, testkitPath);
  await assert.rejects(testkitAgain.exports._test.reject('disconnected', '', 0), testkitAgain.exports.DisconnectedError);

  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(testkitPath)});
    const slot = new m._test.Slot((producer, sequence) => {
      seen.push(sequence);
      if (seen.length === 100) { slot.unset(); finish(); }
    });
    const seen = [];
    let value;
    async function run() { value = await m._test.resolve('int', 7, 5); slot.fire(1, 100); }
    function finish() { parentPort.postMessage({ keys: Object.keys(m), value, seen }); }
    run();`, { eval: true });
  const [message] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.strictEqual(message.value, 7);
  assert.deepStrictEqual(message.seen, [...Array(100).keys()]);
  assert.deepStrictEqual(message.keys.slice(0, kExports.length), kExports);
});

// A worker ended while its Promise is pending and its producers still hand in sets: the outcome
// and the sets that arrive after its end are dropped, and the process goes on.
test('terminating a worker with pending work is safe', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(testkitPath)});
    globalThis.slot = new m._test.Slot(() => {});
    m._test.resolve('int', 1, 200);
    slot.fire(4, 200000);
    parentPort.postMessage('started');`, { eval: true });
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  await new Promise((resolve) => setTimeout(resolve, 400));  // the native future settles meanwhile
  assert.strictEqual(await _test.resolve('int', 2, 0), 2);
});
