// What a process holds once workers that called getMetaData have ended, and what their endings
// cost the main thread. N workers (12 by default) are started at once; each makes one getMetaData
// of a closed binary STL sphere of 200,000 facets and ends by itself. The main thread never loads
// the addon. Each addon given runs in a process of its own, in turns within each of `runs` runs, so
// that the machine's load falls on all alike. Two modes:
// - rounds (the default): once all workers have ended the process idles for 2 s, then reads its
//   resident set (VmRSS) and its thread count (Threads) from /proc/self/status, beside the time
//   from the workers' start to the last one's end. That is one round; a process makes `rounds` of
//   them (3 by default).
//   Usage: node bench/nodekolv/metadata_memory_bench.js <addon.node>[,<addon.node>...] [workers]
//          [rounds] [runs] [call]
//   `call` is getMetaData (the default) or Orienter: each worker then loads a closed sphere of
//   40,000 facets into a NodeMesh and makes `new Orienter({meshes: [m]})`, whose simplification
//   runs on a helper thread of the addon.
// - alloc: before the workers, the main thread fills 400 MB of 16 KiB buffers and lets every other
//   one go, so that its allocator arena holds about 200 MB free in holes between live buffers.
//   While the workers run and end, it allocates 16 KiB buffers in a loop (keeping the last 256),
//   one every 50 us (busy-waiting between them, so that the collections the buffers cause stay
//   few), yielding to its event loop every 10 ms, and times each allocation. Once all workers have
//   ended it stops, idles for 2 s and reads VmRSS. One round a process (5 runs by default).
//   Usage: node bench/nodekolv/metadata_memory_bench.js <addon.node>[,...] alloc [workers] [runs]
//   Reported: the longest allocation, the sum of the allocations that took over 1 ms, the resident
//   set after the idle, and the time of the round.
// Prints a line per process, with the load average over the last minute as it ended; then per addon
// (and round) the ranges and medians of the runs.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const idleMs = 2000;
const bufferBytes = 16 * 1024;
const spacingNs = 50_000n; // between two allocations of the alloc mode

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads') };
}

// What each worker does before it ends by itself.
const calls = {
  getMetaData: `
    const { workerData } = require('node:worker_threads');
    const { NodeToolpather } = require(workerData.addon);
    new NodeToolpather().getMetaData(workerData.model, '');`,
  // The simplification of the constructor runs on a helper thread of the addon.
  Orienter: `
    const { workerData } = require('node:worker_threads');
    const { NodeMesh, Orienter } = require(workerData.addon);
    const m = new NodeMesh();
    m.loadFromSTLFile(workerData.model);
    new Orienter({ meshes: [m] });`,
};

// Starts the workers, each making its call and ending by itself; resolves once all have.
function workersEnding(addon, model, workers, call = 'getMetaData') {
  const { Worker } = require('node:worker_threads');
  const body = calls[call];
  return Promise.all(Array.from({ length: workers }, () => new Promise((resolve, reject) => {
    const w = new Worker(body, { eval: true, workerData: { addon, model } });
    w.once('error', reject);
    w.once('exit', resolve);
  })));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function roundsChild(addon, model, workers, rounds, call) {
  const out = [];
  for (let r = 0; r < rounds; ++r) {
    const start = Date.now();
    await workersEnding(addon, model, workers, call);
    const seconds = (Date.now() - start) / 1000;
    await sleep(idleMs);
    out.push({ ...status(), seconds });
  }
  console.log(JSON.stringify(out));
}

async function allocChild(addon, model, workers) {
  // 400 MB of resident buffers, every other one let go: about 200 MB free in 16 KiB holes of the
  // main thread's arena, between the live half.
  const all = Array.from({ length: (400 << 20) / bufferBytes }, () => Buffer.alloc(bufferBytes, 1));
  const kept = all.filter((_, i) => i % 2 === 0);
  all.length = 0;
  global.gc();
  await sleep(200);
  const ring = new Array(256);
  let longestMs = 0, pausesMs = 0, allocations = 0, ended = false;
  const start = Date.now();
  const ending = workersEnding(addon, model, workers).then(() => { ended = true; });
  while (!ended) {
    const until = process.hrtime.bigint() + 10_000_000n;
    let now = process.hrtime.bigint();
    while (now < until) {
      const before = now;
      ring[allocations++ % ring.length] = Buffer.alloc(bufferBytes);
      now = process.hrtime.bigint();
      const ms = Number(now - before) / 1e6;
      if (ms > longestMs) longestMs = ms;
      if (ms > 1) pausesMs += ms;
      // Paced: unpaced, the collections that 16 KiB buffers cause sum to more than the endings do.
      const next = now + spacingNs;
      while (now < next) now = process.hrtime.bigint();
    }
    await new Promise(setImmediate);
  }
  await ending;
  const seconds = (Date.now() - start) / 1000;
  ring.fill(undefined);
  await sleep(idleMs);
  console.log(JSON.stringify([{ ...status(), seconds, longestMs, pausesMs, allocations,
    kept: kept.length }]));
}

function main() {
  if (process.env.NODEKOLV_METADATA_MEMORY_CHILD) {
    const { addon, model, workers, rounds, mode, call } =
      JSON.parse(process.env.NODEKOLV_METADATA_MEMORY_CHILD);
    if (mode === 'alloc') allocChild(addon, model, workers);
    else roundsChild(addon, model, workers, rounds, call);
    return;
  }
  const addons = (process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out', 'nodekolv_addon.node'))
    .split(',').map((p) => path.resolve(p));
  const mode = process.argv[3] === 'alloc' ? 'alloc' : 'rounds';
  const args = process.argv.slice(mode === 'alloc' ? 4 : 3);
  const workers = Number(args[0] || 12);
  const rounds = mode === 'alloc' ? 1 : Number(args[1] || 3);
  const runs = Number((mode === 'alloc' ? args[1] : args[2]) || (mode === 'alloc' ? 5 : 3));
  const call = mode === 'alloc' ? 'getMetaData' : args[3] || 'getMetaData';
  if (!(call in calls)) throw new Error(`call: one of ${Object.keys(calls).join(', ')}`);
  const { sphereTriangles, writeStl } = require('../../nodekolv/addon/tests/support');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'metadata-memory-'));
  const model = path.join(dir, 'sphere.stl');
  // 200,000 facets; 40,000 for the Orienter, whose constructor takes some 15 s over 200,000.
  writeStl(model, call === 'Orienter' ? sphereTriangles(81, 250, 50) : sphereTriangles(201, 500, 50));
  if (mode === 'alloc') {
    console.log(`${workers} workers while the main thread allocates ${bufferBytes / 1024} KiB buffers ` +
      `over ~200 MB of holes; ${idleMs / 1000} s idle before the reading`);
  } else {
    console.log(`${workers} workers (${call}), ${rounds} rounds, ${idleMs / 1000} s idle before each reading`);
  }
  const results = new Map(addons.map((a) => [a, []]));
  for (let run = 0; run < runs; ++run) {
    for (const addon of addons) {
      const env = { ...process.env,
        NODEKOLV_METADATA_MEMORY_CHILD: JSON.stringify({ addon, model, workers, rounds, mode, call }) };
      const r = spawnSync(process.execPath, ['--expose-gc', __filename],
        { encoding: 'utf8', env, timeout: 600000 });
      if (r.status !== 0) {
        console.log(`${addon}: child failed (${r.status} ${r.signal}): ${r.stderr}`);
        continue;
      }
      const got = JSON.parse(r.stdout.trim().split('\n').pop());
      results.get(addon).push(got);
      const cells = got.map((s) => (mode === 'alloc'
        ? `longest ${s.longestMs.toFixed(1)} ms / pauses ${s.pausesMs.toFixed(1)} ms / ` +
          `${s.rssMb.toFixed(0)} MB / ${s.seconds.toFixed(2)} s / ${s.allocations} allocations`
        : `${s.rssMb.toFixed(0)} MB / ${s.threads} / ${s.seconds.toFixed(2)} s`)).join('\t');
      console.log(`${addon}\t${cells}\tload ${os.loadavg()[0].toFixed(1)}`);
    }
  }
  // Per addon and round, the range and the median of the runs.
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const range = (xs, digits, unit) =>
    `${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)} ${unit} (${median(xs).toFixed(digits)})`;
  if (mode === 'alloc') {
    console.log('\naddon\tlongest allocation\tpauses over 1 ms, summed\tRSS after idle\tround time');
  } else {
    console.log('\naddon\tround\tRSS range (median)\tthreads\tround time range (median)');
  }
  for (const [addon, runsOf] of results) {
    for (let r = 0; r < rounds; ++r) {
      const of = (key) => runsOf.map((x) => x[r][key]);
      if (runsOf.length === 0) continue;
      if (mode === 'alloc') {
        console.log(`${addon}\t${range(of('longestMs'), 1, 'ms')}\t${range(of('pausesMs'), 1, 'ms')}\t` +
          `${range(of('rssMb'), 0, 'MB')}\t${range(of('seconds'), 2, 's')}`);
      } else {
        const threads = of('threads');
        console.log(`${addon}\t${r + 1}\t${range(of('rssMb'), 0, 'MB')}\t` +
          `${Math.min(...threads)}-${Math.max(...threads)}\t${range(of('seconds'), 2, 's')}`);
      }
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
