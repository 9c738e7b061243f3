// What one getMetaData call costs, on the main thread and in a worker: a 100k-facet torus and a
// 12-facet cube, each read from a binary STL file, the calls of every addon given taken in turns
// within one run so that the machine's drift falls on all of them alike.
// Usage: node bench/nodekolv/metadata_bench.js [addon.node ...] (default: build/out's addon)
// Prints per addon, place and model the median of 7 rounds of the wall time a call, the process's
// processor time a call (user and system, all threads) and its minor page faults a call
// (process.resourceUsage() over the round). On a busy machine the processor time is the steadier.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const os = require('node:os');
const { torusTriangles, boxTriangles, writeStl } = require('../../nodekolv/addon/tests/support');

const addons = process.argv.slice(2).map((p) => path.resolve(p));
if (addons.length === 0) addons.push(path.join(__dirname, '..', '..', 'build', 'out', 'nodekolv_addon.node'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'metadata-bench-'));
const models = {
  // 2 x 250 x 200 = 100,000 facets.
  'torus 100k': { file: path.join(dir, 'torus.stl'), triangles: torusTriangles(30, 10, 250, 200), calls: 10 },
  'cube 12': { file: path.join(dir, 'cube.stl'), triangles: boxTriangles(0, 0, 0, 10, 10, 10), calls: 1000 },
};
for (const m of Object.values(models)) writeStl(m.file, m.triangles);

// One round: `calls` calls after one call to warm up; answers [ms a call, faults a call].
function round(addon, file, calls) {
  const { NodeToolpather } = require(addon);
  const p = new NodeToolpather();
  p.getMetaData(file, '');
  const before = process.resourceUsage();
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) p.getMetaData(file, '');
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return measured(ms, before, process.resourceUsage(), calls);
}

// [wall ms, processor ms, minor faults], each a call.
function measured(ms, before, after, calls) {
  const cpu = (after.userCPUTime + after.systemCPUTime - before.userCPUTime - before.systemCPUTime) / 1000;
  return [ms / calls, cpu / calls, (after.minorPageFault - before.minorPageFault) / calls];
}

// The same round in a worker of its own (made for the round, not timed).
function roundInWorker(addon, file, calls) {
  return new Promise((resolve, reject) => {
    const w = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { NodeToolpather } = require(workerData.addon);
      const p = new NodeToolpather();
      p.getMetaData(workerData.file, '');
      const before = process.resourceUsage();
      const start = process.hrtime.bigint();
      for (let i = 0; i < workerData.calls; ++i) p.getMetaData(workerData.file, '');
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      parentPort.postMessage([ms, before, process.resourceUsage()]);`,
    { eval: true, workerData: { addon, file, calls } });
    w.once('message', ([ms, before, after]) => resolve(measured(ms, before, after, calls)));
    w.once('error', reject);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const results = new Map();
  for (let r = 0; r < 7; ++r) {
    for (const [name, m] of Object.entries(models)) {
      for (const addon of addons) {
        for (const where of ['main', 'worker']) {
          const key = `${addon}\t${where}\t${name}`;
          const got = where === 'main' ? round(addon, m.file, m.calls) : await roundInWorker(addon, m.file, m.calls);
          if (!results.has(key)) results.set(key, []);
          results.get(key).push(got);
        }
      }
    }
  }
  const time = (ms) => (ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(1)} ms`);
  console.log('addon\tthread\tmodel\twall a call\tprocessor a call\tminor faults a call');
  for (const [key, rows] of results) {
    const [ms, cpu, faults] = [0, 1, 2].map((k) => median(rows.map((x) => x[k])));
    console.log(`${key}\t${time(ms)}\t${time(cpu)}\t${faults.toFixed(0)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
})();
