// What a process holds once workers that called getMetaData have ended: N workers (12 by default)
// are started at once, each makes one getMetaData of a closed binary STL sphere of 200,000 facets
// and ends; once all have ended the process idles for 2 s, then reads its resident set (VmRSS) and
// its thread count (Threads) from /proc/self/status, beside the time from the workers' start to the
// last one's end. That is one round; a process makes `rounds`
// of them (3 by default), the main thread without the addon. Each addon given runs in a process of
// its own, in turns within each of `runs` runs, so that the machine's load falls on all alike.
// Usage: node bench/nodekolv/metadata_memory_bench.js <addon.node>[,<addon.node>...] [workers]
//        [rounds] [runs]
// Prints a line per process: the addon, then for each round "RSS MB / threads / seconds", then the
// load average over the last minute as the run ended; then per addon and round the ranges and
// medians of the runs.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const idleMs = 2000;

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads') };
}

async function child(addon, model, workers, rounds) {
  const { Worker } = require('node:worker_threads');
  const body = `
    const { workerData } = require('node:worker_threads');
    const { NodeToolpather } = require(workerData.addon);
    new NodeToolpather().getMetaData(workerData.model, '');`;
  const out = [];
  for (let r = 0; r < rounds; ++r) {
    const start = Date.now();
    await Promise.all(Array.from({ length: workers }, () => new Promise((resolve, reject) => {
      const w = new Worker(body, { eval: true, workerData: { addon, model } });
      w.once('error', reject);
      w.once('exit', resolve);
    })));
    const seconds = (Date.now() - start) / 1000;
    await new Promise((resolve) => setTimeout(resolve, idleMs));
    out.push({ ...status(), seconds });
  }
  console.log(JSON.stringify(out));
}

function main() {
  if (process.env.NODEKOLV_METADATA_MEMORY_CHILD) {
    const { addon, model, workers, rounds } = JSON.parse(process.env.NODEKOLV_METADATA_MEMORY_CHILD);
    child(addon, model, workers, rounds);
    return;
  }
  const addons = (process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out', 'nodekolv_addon.node'))
    .split(',').map((p) => path.resolve(p));
  const workers = Number(process.argv[3] || 12);
  const rounds = Number(process.argv[4] || 3);
  const runs = Number(process.argv[5] || 3);
  const { sphereTriangles, writeStl } = require('../../nodekolv/addon/tests/support');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'metadata-memory-'));
  const model = path.join(dir, 'sphere.stl');
  writeStl(model, sphereTriangles(201, 500, 50)); // 200,000 facets
  console.log(`${workers} workers, ${rounds} rounds, ${idleMs / 1000} s idle before each reading`);
  const results = new Map(addons.map((a) => [a, []]));
  for (let run = 0; run < runs; ++run) {
    for (const addon of addons) {
      const env = { ...process.env,
        NODEKOLV_METADATA_MEMORY_CHILD: JSON.stringify({ addon, model, workers, rounds }) };
      const r = spawnSync(process.execPath, [__filename], { encoding: 'utf8', env, timeout: 600000 });
      if (r.status !== 0) {
        console.log(`${addon}: child failed (${r.status} ${r.signal}): ${r.stderr}`);
        continue;
      }
      const got = JSON.parse(r.stdout.trim().split('\n').pop());
      results.get(addon).push(got);
      const cells = got.map((s) => `${s.rssMb.toFixed(0)} MB / ${s.threads} / ${s.seconds.toFixed(2)} s`).join('\t');
      console.log(`${addon}\t${cells}\tload ${os.loadavg()[0].toFixed(1)}`);
    }
  }
  // Per addon and round, the range and the median of the runs.
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log('\naddon\tround\tRSS range (median)\tthreads\tround time range (median)');
  for (const [addon, runsOf] of results) {
    for (let r = 0; r < rounds; ++r) {
      const rss = runsOf.map((x) => x[r].rssMb), threads = runsOf.map((x) => x[r].threads);
      const seconds = runsOf.map((x) => x[r].seconds);
      if (rss.length === 0) continue;
      console.log(`${addon}\t${r + 1}\t${Math.min(...rss).toFixed(0)}-${Math.max(...rss).toFixed(0)} MB ` +
        `(${median(rss).toFixed(0)})\t${Math.min(...threads)}-${Math.max(...threads)}\t` +
        `${Math.min(...seconds).toFixed(2)}-${Math.max(...seconds).toFixed(2)} s (${median(seconds).toFixed(2)})`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
