// How long the end of a script takes while workers slice or search: N workers (more than the
// pool's four threads, so some jobs wait in its queue) each start a slicing run of minutes or a
// 30 s search step; once every job is queued (and, for slicing, four run), the main thread calls
// process.exit() or terminates every worker. Also the end of a slicing run whose soup of half a
// million facets is still loading: cancelFunc(), process.exit() or worker.terminate() 300 ms into
// the load, and of one whose soup is loaded, as its first layer begins. Each case runs in a child
// process of its own, bounded at 120 s.
// Usage: node bench/nodekolv/exit_bench.js <build/out> [workers]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const workers = Number(process.argv[3] || 8);
const addon = path.join(outDir, 'nodekolv_addon.node');
const { torusTriangles, workerJob, writeStl } = require('../../nodekolv/addon/tests/support');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exit-bench-'));
const torus = path.join(dir, 'torus.stl');
writeStl(torus, torusTriangles(100, 60, 360, 180));
const soup = path.join(dir, 'soup.stl');
{
  const n = 500000, side = Math.ceil(Math.sqrt(n));
  const bytes = Buffer.alloc(84 + 50 * n);
  bytes.writeUInt32LE(n, 80);
  for (let i = 0; i < n; ++i) {
    const x = i % side, y = Math.floor(i / side);
    [x, y, 0, x + 0.5, y, 0, x, y + 0.5, 0.25].forEach((c, k) => bytes.writeFloatLE(c, 84 + 50 * i + 12 + 4 * k));
  }
  fs.writeFileSync(soup, bytes);
}

// The child prints the time of its end call; the figure is from there to the child's end.
function time(script) {
  const r = spawnSync(process.execPath, ['-e', script],
    { encoding: 'utf8', timeout: 120000, env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
  const ended = Date.now();
  const at = Number((r.stdout || '').trim().split('\n')[0]);
  if (r.signal !== null) return `still running at 120 s (${Math.round((ended - at) / 1000)} s after the end call)`;
  return `${ended - at} ms`;
}

for (const work of ['slice', 'search']) {
  for (const end of ['exit', 'terminate']) {
    for (const mainLoads of [false, true]) {
      const script = `
        const { Worker } = require('node:worker_threads');
        if (${mainLoads}) require(${JSON.stringify(addon)});
        const all = [];
        let queued = 0, started = 0, done = false;
        for (let i = 0; i < ${workers}; ++i) {
          const w = new Worker(${JSON.stringify(workerJob(addon, work, torus, path.join(dir, 'out')))}, { eval: true, workerData: i });
          all.push(w);
          w.on('message', (m) => {
            if (m === 'queued') ++queued;
            if (m === 'started') ++started;
            if (done || queued < ${workers} || started < ${work === 'slice' ? Math.min(4, workers) : 0}) return;
            done = true;
            setTimeout(() => {
              console.log(Date.now());
              if (${JSON.stringify(end)} === 'exit') process.exit(0);
              Promise.all(all.map((x) => x.terminate())).then(() => process.exit(0));
            }, ${work === 'slice' ? 0 : 300});
          });
        }`;
      console.log(`${workers} workers ${work === 'slice' ? 'slicing' : 'searching'}, ${end}, main thread ${mainLoads ? 'loads' : 'without'} the addon: ${time(script)}`);
    }
  }
}

// A slicing run of the soup, ended in each of the three ways once its progress text begins with
// `stage` (after `delay` ms, or at once where it is null).
function soupEndings(stage, delay) {
  const run = (onStage) => `
    const { NodeToolpather } = require(${JSON.stringify(addon)});
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(soup)}, ${JSON.stringify(path.join(dir, 'soup.json'))}, (text) => {
      if (text.startsWith(${JSON.stringify(stage + ' ')})) ${delay === null ? `{ ${onStage} }` : `setTimeout(() => { ${onStage} }, ${delay})`};
    });
    job.sliceCompletionPromise.catch(() => {});`;
  return {
    cancelFunc: run('console.log(Date.now()); job.cancelFunc();'),
    'process.exit': run('console.log(Date.now()); process.exit(0);'),
    'worker.terminate': `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(run(`require('node:worker_threads').parentPort.postMessage(${JSON.stringify(stage)});`))}, { eval: true });
      w.once('message', () => { console.log(Date.now()); w.terminate(); });`,
  };
}
for (const [end, script] of Object.entries(soupEndings('loading', 300))) console.log(`500k-facet soup loading, ${end}: ${time(script)}`);

// The same soup loaded, ended as its layers begin: its first layer cuts 500,000 shells and
// stitches as many open pieces.
for (const [end, script] of Object.entries(soupEndings('slicing', null))) console.log(`500k-facet soup slicing its first layer, ${end}: ${time(script)}`);
fs.rmSync(dir, { recursive: true, force: true });
