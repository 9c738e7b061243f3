// What the log costs a spawn from the JavaScript thread while worker threads log without pause:
// WORKERS workers each construct printer errors in a loop (`new QuilthawError(1048)` without its
// two arguments: the argument step's error entry, then the construction fails, which makes a
// second, and throws), the log set by `setLog` to the null device or to a regular file, while the
// main thread runs COUNT `spawnSync('/bin/true')`, then COUNT `spawn('/bin/true')`, each awaited to
// its 'exit'. Node.js forks for each, so the library's fork handlers run beside the logging
// threads. Prints the median and the longest of each kind, ms, and the workers' entries per second.
//
// A watchdog worker ends the process after LIMIT seconds (120 unless given), printing what
// finished: a fork that never returns blocks the JavaScript thread itself.
// Usage: node bench/tressolin_node/spawn_beside_workers.js OUT_DIR [WORKERS [null|file [COUNT [LIMIT]]]]
//   OUT_DIR holds tressolinjs.node: build/out of this tree, or of an earlier build, e.g.
//   node bench/tressolin_node/spawn_beside_workers.js /work/base-9136d04/build/out 8 null 30
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');

if (!isMainThread) {
  const { addon, stop, made, watchdog } = workerData;
  if (watchdog) {
    // times[0..count) spawnSync, times[count..2 count) spawn; NaN until done.
    const { times, count, limit, header, dir } = workerData;
    const started = Date.now();
    const timer = setInterval(() => {
      if (Atomics.load(stop, 0)) {
        clearInterval(timer);
        return;
      }
      if (Date.now() - started < limit * 1000) return;
      const sync = Array.from(times.subarray(0, count)).filter((t) => !Number.isNaN(t));
      const async = Array.from(times.subarray(count)).filter((t) => !Number.isNaN(t));
      fs.writeSync(1, `${header} ${summary(sync, async, count)} finished=no limit_s=${limit}\n`);
      fs.rmSync(dir, { recursive: true, force: true });
      process.kill(process.pid, 'SIGKILL');
    }, 100);
  } else {
    const { QuilthawError } = require(addon);
    parentPort.postMessage('ready');
    let n = 0;
    while (!Atomics.load(stop, 0)) {
      try {
        new QuilthawError(1048);
      } catch (e) {}
      if (++n === 100) {
        Atomics.add(made, 0, n);
        n = 0;
      }
    }
    Atomics.add(made, 0, n);
  }
  return;
}

function stats(values) {
  if (!values.length) return '- -';
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return `${median.toFixed(2)} ${sorted[sorted.length - 1].toFixed(2)}`;
}

function summary(sync, async, count) {
  const [sm, sx] = stats(sync).split(' ');
  const [am, ax] = stats(async).split(' ');
  return `spawnSync=${sync.length}/${count} spawnSync_median=${sm} spawnSync_max=${sx} ` +
    `spawn=${async.length}/${count} spawn_median=${am} spawn_max=${ax}`;
}

async function main() {
  const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
  const workers = Number(process.argv[3] || 8);
  const target = process.argv[4] || 'null';
  const count = Number(process.argv[5] || 30);
  const limit = Number(process.argv[6] || 120);
  const addon = path.join(outDir, 'tressolinjs.node');
  const tressolin = require(addon);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spawn-beside-'));
  tressolin.setLog(target === 'file' ? path.join(dir, 'app.log') : '/dev/null');

  const stop = new Int32Array(new SharedArrayBuffer(4));
  const made = new Int32Array(new SharedArrayBuffer(4));
  const times = new Float64Array(new SharedArrayBuffer(16 * count)).fill(NaN);
  const header = `workers=${workers} target=${target}`;
  const dog = new Worker(__filename, {
    workerData: { watchdog: true, stop, times, count, limit, header, dir },
  });
  const loggers = [];
  for (let i = 0; i < workers; ++i) {
    const w = new Worker(__filename, { workerData: { addon, stop, made } });
    loggers.push(w);
    await new Promise((resolve) => w.once('message', resolve));
  }
  await new Promise((resolve) => setTimeout(resolve, 200));  // every worker under way

  const madeBefore = Atomics.load(made, 0);
  const started = process.hrtime.bigint();
  const since = (t) => Number(process.hrtime.bigint() - t) / 1e6;
  for (let i = 0; i < count; ++i) {
    const t = process.hrtime.bigint();
    spawnSync('/bin/true', { stdio: 'ignore' });
    times[i] = since(t);
  }
  for (let i = 0; i < count; ++i) {
    const t = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      const child = spawn('/bin/true', { stdio: 'ignore' });
      child.once('error', reject);
      child.once('exit', resolve);
    });
    times[count + i] = since(t);
  }
  const seconds = since(started) / 1000;
  const entries = 2 * (Atomics.load(made, 0) - madeBefore);
  Atomics.store(stop, 0, 1);
  await Promise.all([dog, ...loggers].map((w) => new Promise((resolve) => w.once('exit', resolve))));
  const sync = Array.from(times.subarray(0, count));
  const async = Array.from(times.subarray(count));
  console.log(`${header} ${summary(sync, async, count)} finished=yes elapsed_s=${seconds.toFixed(2)} ` +
    `entries_per_s=${(entries / seconds).toFixed(0)}`);
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
