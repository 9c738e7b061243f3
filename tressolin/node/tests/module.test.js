// The module entry: exports in order, setLog, loading in a worker thread and twice in one process.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addonPath, electronAddonPath, testkitPath, tempDir, logMessages, runChild, runChildAsync } = require('./support');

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

// A log whose reader does not read: a FIFO read by no one, /dev/stdout that is a full FIFO, and a
// worker that logs into such a FIFO. The log takes what the pipe takes, waits a short while for
// room, then drops and counts entries without waiting, so the thread that logs goes on: timers
// fire, the process exits, a worker's terminate() settles. Each case runs in a child that is killed
// after 20 s (a log that waits for its reader for ever holds it until then).
const neverReadScript = `
  const fs = require('node:fs');
  const m = require(process.env.TESTKIT);
  const fifo = process.env.LOG_FIFO;
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const takeAll = () => {
    const block = Buffer.alloc(1 << 16);
    let text = '';
    for (;;) {
      try {
        const n = fs.readSync(reader, block);
        if (n <= 0) return text;
        text += block.toString('utf8', 0, n);
      } catch (e) {
        if (e.code === 'EAGAIN') return text;
        throw e;
      }
    }
  };
  let fired = 0;
  setTimeout(() => { fired = Date.now(); }, 0);
  m.setLog(fifo);
  const started = Date.now();
  for (let i = 0; i < 3000; ++i) {
    try { m._test.throwNative('runtime', 'entry ' + i); } catch (e) {}
  }
  const logged = Date.now() - started;
  setTimeout(() => {
    const taken = takeAll();
    try { m._test.throwNative('runtime', 'after the reader came back'); } catch (e) {}
    const later = takeAll();
    console.log(JSON.stringify({ logged, timerFired: fired > 0, taken: taken.length, later }));
    process.exit(0);
  }, 10);`;

const fullStdoutScript = `
  const m = require(process.env.TESTKIT);
  m.setLog('/dev/stdout');
  const started = Date.now();
  for (let i = 0; i < 3000; ++i) {
    try { m._test.throwNative('runtime', 'entry ' + i); } catch (e) {}
  }
  const logged = Date.now() - started;
  setTimeout(() => { process.stderr.write('logged ms: ' + logged + '\\n'); process.exit(0); }, 10);`;

const workerScript = `
  const fs = require('node:fs');
  const { Worker } = require('node:worker_threads');
  const reader = fs.openSync(process.env.LOG_FIFO, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const m = require(process.env.TESTKIT);
    m.setLog(process.env.LOG_FIFO);
    parentPort.postMessage('logging');
    for (;;) {
      try { m._test.throwNative('runtime', 'from the worker'); } catch (e) {}
    }\`, { eval: true });
  worker.once('message', () => setTimeout(async () => {
    const started = Date.now();
    await worker.terminate();
    console.log('terminated ms: ' + (Date.now() - started));
    fs.closeSync(reader);
    process.exit(0);
  }, 300));`;

test('setLog on a pipe that is never read holds neither the JavaScript thread nor a worker', async (t) => {
  const dir = tempDir(t);
  const fifo = (name) => {
    const at = path.join(dir, name);
    assert.strictEqual(spawnSync('mkfifo', [at]).status, 0);
    return at;
  };
  const never = fifo('never.fifo');
  const forWorker = fifo('worker.fifo');
  // /dev/stdout of the second child: a FIFO filled to the brim that its reader (this process) never
  // reads.
  const full = fifo('full.fifo');
  const fullReader = fs.openSync(full, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const filler = fs.openSync(full, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  for (;;) {
    try { fs.writeSync(filler, Buffer.alloc(4096, 'x')); } catch (e) { assert.strictEqual(e.code, 'EAGAIN'); break; }
  }
  const fullWriter = fs.openSync(full, 'w');
  t.after(() => { for (const fd of [filler, fullWriter, fullReader]) fs.closeSync(fd); });

  process.env.LOG_FIFO = never;
  const neverRead = runChildAsync(neverReadScript);
  const intoFull = runChildAsync(fullStdoutScript, { stdout: fullWriter });
  process.env.LOG_FIFO = forWorker;
  const inWorker = runChildAsync(workerScript);
  delete process.env.LOG_FIFO;
  const [a, b, c] = await Promise.all([neverRead, intoFull, inWorker]);

  const ended = (child) => `${child.status === null ? child.signal : 'exit ' + child.status} after ${child.ms} ms ${child.stderr}`;
  assert.deepStrictEqual([a.status, b.status, c.status], [0, 0, 0],
    `FIFO never read: ${ended(a)}; /dev/stdout into a full FIFO: ${ended(b)}; a worker logging into a FIFO never read: ${ended(c)}`);
  const report = JSON.parse(a.stdout);
  assert.ok(report.logged < 5000, `3000 entries took ${report.logged} ms`);
  assert.ok(report.timerFired);
  assert.ok(report.taken > 0, 'the pipe took the first entries');
  const dropped = /\nDropped (\d+) log entries: the log's reader did not take them\n/.exec(report.later);
  assert.ok(dropped && Number(dropped[1]) > 0 && Number(dropped[1]) < 3000, report.later);
  assert.ok(report.later.indexOf('after the reader came back') > dropped.index, report.later);
  assert.match(report.later, /^\nsrc\/log\.cpp:\d+: error\n/);

  const logged = /logged ms: (\d+)/.exec(b.stderr);
  assert.ok(logged && Number(logged[1]) < 5000, b.stderr);

  const terminated = /terminated ms: (\d+)/.exec(c.stdout);
  assert.ok(terminated && Number(terminated[1]) < 5000, c.stdout);
});
