'use strict';
// What a configuration that never ends costs the caller: getMetaData, the SliceOrienter
// constructor and a slicing run, each in a child Node.js, with /dev/zero and a FIFO that no process
// writes as the configuration. A child is killed after 10 s or past 4 GiB resident; the figures are
// how long it took to answer and its peak resident size.
//   node bench/nodekolv/config_bench.js build/out
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const out = path.resolve(process.argv[2] || 'build/out');
const addon = path.join(out, 'nodekolv_addon.node');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'config-bench-'));
const cube = path.join(dir, 'cube.stl');
const fifo = path.join(dir, 'fifo');
spawnSync('mkfifo', [fifo]);
// A 10 mm cube, 12 facets, in ASCII.
const v = [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0], [0, 0, 10], [10, 0, 10], [10, 10, 10], [0, 10, 10]];
const faces = [[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]];
fs.writeFileSync(cube, 'solid cube\n' + faces.map((f) => 'facet normal 0 0 0\nouter loop\n' +
  f.map((i) => `vertex ${v[i].join(' ')}\n`).join('') + 'endloop\nendfacet\n').join('') + 'endsolid cube\n');

const calls = {
  getMetaData: 'new NodeToolpather().getMetaData(cube, config);',
  SliceOrienter: `const mesh = new NodeMesh();
    mesh.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2]);
    new SliceOrienter({ configuration: config, gaggle: [mesh] });`,
  runVantoliKolv: `await new NodeToolpather().runVantoliKolv(cube, ${JSON.stringify(path.join(dir, 'out.json'))},
    () => {}, config).sliceCompletionPromise;`,
};

function run(call, config) {
  const script = `const { NodeToolpather, SliceOrienter, NodeMesh } = require(${JSON.stringify(addon)});
    const [cube, config] = process.argv.slice(1);
    (async () => { try { ${call} console.log('answered'); } catch (e) { console.log(String(e.message || e)); } })();`;
  const started = process.hrtime.bigint();
  const child = spawn(process.execPath, ['-e', script, cube, config], { stdio: ['ignore', 'pipe', 'ignore'] });
  let said = '';
  let peak = 0;
  let killed = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { said += d; });
  const watch = setInterval(() => {
    try {
      const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
      if (m) peak = Math.max(peak, Number(m[1]));
    } catch { /* ended */ }
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    if (peak > 4 << 20) killed = 'killed past 4 GiB';
    else if (ms > 10000) killed = 'killed at 10 s';
    if (killed) child.kill('SIGKILL');
  }, 10);
  return new Promise((resolve) => child.on('close', () => {
    clearInterval(watch);
    resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, peak, said: killed || said.trim() });
  }));
}

(async () => {
  console.log('| call | configuration | answer | time | peak resident |');
  console.log('|---|---|---|---|---|');
  for (const [name, call] of Object.entries(calls)) {
    for (const [label, config] of [['/dev/zero', '/dev/zero'], ['a FIFO no process writes', fifo]]) {
      const r = await run(call, config);
      const answer = r.said.replace(fifo, 'FIFO').slice(0, 90);
      console.log(`| ${name} | ${label} | ${answer} | ${(r.ms / 1000).toFixed(2)} s | ${(r.peak / 1024).toFixed(0)} MiB |`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
})();
