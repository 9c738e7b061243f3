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
// worker that logs into such a FIFO. The log buffers what the pipe has no room for, so the thread
// that logs goes on: timers fire, a worker's terminate() settles, and process.exit() ends the
// process soon after its last call (the exit waits only a short while for a reader that takes
// nothing). Each case runs in a child that is killed after 60 s (a log that waits for its reader
// for ever holds it until then); the bounds below are 30 s, which only such a wait exceeds.
const neverReadScript = `
  const fs = require('node:fs');
  const m = require(process.env.TESTKIT);
  const reader = fs.openSync(process.env.LOG_FIFO, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  let fired = 0;
  setTimeout(() => { fired = Date.now(); }, 0);
  m.setLog(process.env.LOG_FIFO);
  const started = Date.now();
  for (let i = 0; i < 3000; ++i) {
    try { m._test.throwNative('runtime', 'entry ' + i); } catch (e) {}
  }
  const logged = Date.now() - started;
  setTimeout(() => {
    console.log(JSON.stringify({ logged, timerFired: fired > 0, exitAt: Date.now() }));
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
  setTimeout(() => {
    process.stderr.write('logged ms: ' + logged + ' exit at: ' + Date.now() + '\\n');
    process.exit(0);
  }, 10);`;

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

function makeFifo(dir, name) {
  const at = path.join(dir, name);
  assert.strictEqual(spawnSync('mkfifo', [at]).status, 0);
  return at;
}

test('setLog on a pipe that is never read holds neither the JavaScript thread nor a worker', async (t) => {
  const dir = tempDir(t);
  const never = makeFifo(dir, 'never.fifo');
  const forWorker = makeFifo(dir, 'worker.fifo');
  // /dev/stdout of the second child: a FIFO filled to the brim that its reader (this process) never
  // reads.
  const full = makeFifo(dir, 'full.fifo');
  const fullReader = fs.openSync(full, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const filler = fs.openSync(full, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  for (;;) {
    try { fs.writeSync(filler, Buffer.alloc(4096, 'x')); } catch (e) { assert.strictEqual(e.code, 'EAGAIN'); break; }
  }
  const fullWriter = fs.openSync(full, 'w');
  t.after(() => { for (const fd of [filler, fullWriter, fullReader]) fs.closeSync(fd); });

  process.env.LOG_FIFO = never;
  const neverRead = runChildAsync(neverReadScript, { timeout: 60000 });
  const intoFull = runChildAsync(fullStdoutScript, { stdout: fullWriter, timeout: 60000 });
  process.env.LOG_FIFO = forWorker;
  const inWorker = runChildAsync(workerScript, { timeout: 60000 });
  delete process.env.LOG_FIFO;
  const [a, b, c] = await Promise.all([neverRead, intoFull, inWorker]);

  const ended = (child) => `${child.status === null ? child.signal : 'exit ' + child.status} after ${child.ms} ms ${child.stderr}`;
  assert.deepStrictEqual([a.status, b.status, c.status], [0, 0, 0],
    `FIFO never read: ${ended(a)}; /dev/stdout into a full FIFO: ${ended(b)}; a worker logging into a FIFO never read: ${ended(c)}`);
  const report = JSON.parse(a.stdout);
  const hang = 30000;
  assert.ok(report.logged < hang, `3000 entries took ${report.logged} ms`);
  assert.ok(report.timerFired);
  // The exit waits some 2 s for a reader that takes nothing; the bound leaves room for a busy
  // machine, not for a wait without end.
  assert.ok(a.endedAt - report.exitAt < hang, `ended ${a.endedAt - report.exitAt} ms after process.exit()`);

  const logged = /logged ms: (\d+) exit at: (\d+)/.exec(b.stderr);
  assert.ok(logged && Number(logged[1]) < hang, b.stderr);
  assert.ok(b.endedAt - Number(logged[2]) < hang, `ended ${b.endedAt - Number(logged[2])} ms after process.exit()`);

  const terminated = /terminated ms: (\d+)/.exec(c.stdout);
  assert.ok(terminated && Number(terminated[1]) < hang, c.stdout);
});

// Reads `fd` (non-blocking) a block of `blockSize` every `everyMs`, after `pauseMs`, until every
// writer has gone.
async function readSlowly(fd, { pauseMs = 0, everyMs = 0, blockSize = 4096 } = {}) {
  await new Promise((resolve) => setTimeout(resolve, pauseMs));
  const block = Buffer.alloc(blockSize);
  const parts = [];
  for (;;) {
    let n;
    try {
      n = fs.readSync(fd, block);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      n = -1;
    }
    if (n === 0) return Buffer.concat(parts).toString('utf8');
    if (n > 0) parts.push(Buffer.from(block.subarray(0, n)));
    await new Promise((resolve) => setTimeout(resolve, n > 0 ? everyMs : 10));
  }
}

// A reader that pauses (a pager on its first page) while the process goes on, and one that reads
// slowly (a terminal behind `tee`) while the process exits once it has logged: each gets every
// entry, in order.
test('setLog on a pipe whose reader pauses or reads slowly loses no entry', async (t) => {
  const dir = tempDir(t);
  const entries = 800;
  const logScript = (target, then) => `
    const m = require(process.env.TESTKIT);
    m.setLog(${JSON.stringify(target)});
    for (let i = 0; i < ${entries}; ++i) {
      try { m._test.throwNative('runtime', 'entry ' + i + ' ' + 'x'.repeat(200)); } catch (e) {}
    }
    ${then}`;
  const cases = [
    ['a FIFO whose reader pauses 1.5 s', 'paused.fifo', (fifo) => logScript(fifo, 'setTimeout(() => {}, 3000);'), { pauseMs: 1500 }],
    ['/dev/stdout into a FIFO read at 64 KiB/s, the process exiting at once', 'slow.fifo', () => logScript('/dev/stdout', 'process.exit(0);'), { everyMs: 250, blockSize: 16 << 10 }],
  ];
  await Promise.all(cases.map(async ([name, file, script, pace]) => {
    const fifo = makeFifo(dir, file);
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const writer = fs.openSync(fifo, 'w');
    const child = runChildAsync(script(fifo), { stdout: writer, timeout: 60000 });
    fs.closeSync(writer);  // the child's are the only writers: the end of its output is the end
    const text = await readSlowly(reader, pace);
    fs.closeSync(reader);
    const result = await child;
    assert.strictEqual(result.status, 0, `${name}: ${result.stderr}`);
    const got = [...text.matchAll(/\nentry (\d+) x+\n/g)].map((match) => Number(match[1]));
    assert.deepStrictEqual(got, [...Array(entries).keys()], `${name}: ${got.length} entries`);
    assert.ok(!text.includes('Dropped'), name);
  }));
});

// setLog('/dev/stdout') writes through the process's standard output as it stands: onto a file the
// shell opened for appending (`node app.js >> run.log`) nothing is truncated and the program's own
// lines and the log's stay in order; onto a socket (a child that Node.js starts with
// stdio: 'pipe') it logs.
test("setLog('/dev/stdout') onto a file opened for appending and onto a socket", async (t) => {
  const dir = tempDir(t);
  const script = `
    const m = require(process.env.TESTKIT);
    console.log('own line 1');
    m.setLog('/dev/stdout');
    try { m._test.throwNative('runtime', 'logged line'); } catch (e) {}
    console.log('own line 2');`;
  const file = path.join(dir, 'run.log');
  fs.writeFileSync(file, 'earlier run\n');
  const appending = fs.openSync(file, 'a');
  const intoFile = await runChildAsync(script, { stdout: appending });
  fs.closeSync(appending);
  assert.strictEqual(intoFile.status, 0, intoFile.stderr);
  const text = fs.readFileSync(file, 'utf8');
  assert.strictEqual(text.indexOf('earlier run\nown line 1\n'), 0, text);
  assert.ok(text.indexOf('own line 1') < text.indexOf('logged line'), text);
  assert.ok(text.indexOf('logged line') < text.indexOf('own line 2'), text);
  assert.ok(text.endsWith('own line 2\n'), text);

  const intoSocket = await runChildAsync(script);
  assert.strictEqual(intoSocket.status, 0, intoSocket.stderr);
  assert.match(intoSocket.stdout, /^own line 1\n/);
  assert.match(intoSocket.stdout, /\nlogged line\n/);
});
