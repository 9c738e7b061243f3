'use strict';
// Workers whose synchronous calls ran the libraries' work on helper threads: once the workers have
// ended and the process has idled a little, it has no more threads than before them (each thread
// kept would keep its allocator arena and all the memory freed in it).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { addonPath, boxTriangles, writeStl, tempDir } = require('./support');

// Six workers at once, each making `call` twice, then ending; the main thread, without the addon,
// prints its thread count before them and once it is back there (or after 20 s).
function threadsAfterWorkers(call) {
  const body = `
    const { NodeMesh, Orienter, SliceOrienter, NodeToolpather } = require(${JSON.stringify(addonPath)});
    const box = ${JSON.stringify(boxTriangles(0, 0, 0, 30, 10, 2))};
    for (let i = 0; i < 2; ++i) { ${call}; }`;
  const source = `
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const threads = () => Number(/^Threads:\\s+(\\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    const run = (code) => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true });
      w.once('error', reject);
      w.once('exit', resolve);
    });
    (async () => {
      // Whatever Node.js starts for good on first use (its pool, a worker's first start).
      await fs.promises.readFile('/proc/self/status');
      await run('');
      const before = threads();
      await Promise.all(Array.from({ length: 6 }, () => run(${JSON.stringify(body)})));
      const during = threads();
      const until = Date.now() + 20000;
      while (threads() > before && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      console.log(JSON.stringify({ before, during, after: threads() }));
    })();`;
  const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, `${r.signal}; ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

test('threads that ran synchronous calls of workers end once the workers have', async (t) => {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  const configuration = path.join(dir, 'configuration.json');
  fs.writeFileSync(configuration, '{"layerHeight": 0.3}');
  const mesh = 'const m = new NodeMesh(); m.loadFlatTriangleBuffer(box)';
  const calls = {
    getMetaData: `new NodeToolpather().getMetaData(${JSON.stringify(cube)}, '')`,
    'new Orienter': `${mesh}; new Orienter({ meshes: [m] })`,
    'new SliceOrienter with a configuration file':
      `${mesh}; new SliceOrienter({ configuration: ${JSON.stringify(configuration)}, gaggle: [m] })`,
  };
  for (const [name, call] of Object.entries(calls)) {
    await t.test(name, () => {
      const counts = threadsAfterWorkers(call);
      assert.ok(counts.after <= counts.before, JSON.stringify(counts));
    });
  }
});
