'use strict';
// A configuration named by its path is read inside this process (on the JavaScript thread for
// getMetaData and SliceOrienter, on the pool for a slicing run): a FIFO that no process writes is
// refused at once, a device without end (/dev/zero) at the bound, and a slicing run whose
// configuration's writer sends nothing ends with its cancel or process.exit(). Each case runs in a
// child Node.js that is killed once it outgrows 1 GiB or 40 s, so a read that waits for good or
// grows without end fails the case instead of holding the machine.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, boxTriangles, writeStl, tempDir } = require('./support');

const kMaxRssKiB = 1 << 20;
const kTimeoutMs = 40000;

// Runs `script` in a child Node.js with the addon's classes in scope; resolves with how it ended.
function runBounded(script, ...args) {
  const prelude = `const { NodeToolpather, SliceOrienter, NodeMesh } = require(${JSON.stringify(addonPath)});\n`;
  const child = spawn(process.execPath, ['-e', prelude + script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const started = Date.now();
  let killed = '';
  const watch = setInterval(() => {
    let rss = 0;
    try {
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
      rss = m ? Number(m[1]) : 0;
    } catch { /* ended */ }
    if (rss > kMaxRssKiB) killed = `grew to ${rss} KiB`;
    else if (Date.now() - started > kTimeoutMs) killed = `still running after ${kTimeoutMs} ms`;
    if (killed) child.kill('SIGKILL');
  }, 50);
  return new Promise((resolve) => {
    child.on('close', (status, signal) => {
      clearInterval(watch);
      resolve({ status, signal, stdout, stderr, killed });
    });
  });
}

function setup(t) {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  const fifo = path.join(dir, 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  return { dir, cube, fifo };
}

const cannotRead = (file, reason) => `cannot read the configuration file "${file}": ${reason}`;

test('getMetaData, SliceOrienter and a slicing run refuse a FIFO nobody writes and /dev/zero', async (t) => {
  const { dir, cube, fifo } = setup(t);
  const out = path.join(dir, 'out.json');
  const calls = {
    getMetaData: `
      try { new NodeToolpather().getMetaData(process.argv[1], process.argv[2]); console.log('answered'); }
      catch (e) { console.log(e); }`,
    SliceOrienter: `
      const mesh = new NodeMesh();
      mesh.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2]);
      try { new SliceOrienter({ configuration: process.argv[2], gaggle: [mesh] }); console.log('made'); }
      catch (e) { console.log(e); }`,
    runVantoliKolv: `
      new NodeToolpather().runVantoliKolv(process.argv[1], process.argv[3], () => {}, process.argv[2])
        .sliceCompletionPromise.then(() => console.log('resolved'), (e) => console.log(e.message));`,
  };
  const prefix = { getMetaData: 'ERROR: (Config)', SliceOrienter: '', runVantoliKolv: 'ERROR: (Config)' };
  for (const [name, script] of Object.entries(calls)) {
    for (const [file, reason] of [[fifo, 'no process writes it'], ['/dev/zero', 'larger than 16 MiB']]) {
      const r = await runBounded(script, cube, file, out);
      const row = `${name}(${file})`;
      assert.strictEqual(r.killed, '', `${row}: ${r.killed}`);
      assert.strictEqual(r.status, 0, `${row}: ${r.stderr}`);
      assert.strictEqual(r.stdout, `${prefix[name]}${cannotRead(file, reason)}\n`, row);
    }
  }
  assert.ok(fs.statSync(fifo).isFIFO());
  assert.ok(!fs.existsSync(out));
});

// The configuration's writer (the child itself, holding the FIFO open) sends the start of a text
// and then nothing: the run waits for it on the pool, and cancelFunc() or process.exit() end it.
test('a slicing run whose configuration\'s writer sends nothing ends with cancelFunc() or process.exit()', async (t) => {
  const { dir, cube, fifo } = setup(t);
  const stalled = (end) => `
    const fs = require('node:fs');
    const writer = fs.openSync(process.argv[2], fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
    fs.writeSync(writer, '{"layer');
    const job = new NodeToolpather().runVantoliKolv(process.argv[1], process.argv[3], () => {}, process.argv[2]);
    job.sliceCompletionPromise.then(() => console.log('resolved'), (e) => console.log(e.message));
    setTimeout(() => ${end}, 300);`;
  for (const [name, end, status, reported] of [
    ['cancelFunc()', 'job.cancelFunc()', 0, 'Cancelled\n'],
    ['process.exit()', 'process.exit(3)', 3, ''],
  ]) {
    const r = await runBounded(stalled(end), cube, fifo, path.join(dir, 'out.json'));
    assert.strictEqual(r.killed, '', `${name}: ${r.killed}`);
    assert.strictEqual(r.status, status, `${name}: ${r.stderr}`);
    assert.strictEqual(r.stdout, reported, name);
  }
});

// Inside a worker, the same writer keeps getMetaData or the SliceOrienter constructor reading on
// the worker's thread; terminating the worker ends the read, which would otherwise wait out its
// stall limit (60 s).
test('a worker reading a configuration whose writer sends nothing is terminated at once', async (t) => {
  const { cube, fifo } = setup(t);
  const inWorker = {
    getMetaData: 'new NodeToolpather().getMetaData(cube, fifo);',
    SliceOrienter: `
      const mesh = new NodeMesh();
      mesh.loadFlatPointsAndFaces([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2]);
      new SliceOrienter({ configuration: fifo, gaggle: [mesh] });`,
  };
  for (const [name, call] of Object.entries(inWorker)) {
    const worker = `
      const fs = require('node:fs');
      const { NodeToolpather, SliceOrienter, NodeMesh } = require(${JSON.stringify(addonPath)});
      const { workerData: [cube, fifo] } = require('node:worker_threads');
      const writer = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
      fs.writeSync(writer, '{"layer');
      ${call}`;
    const r = await runBounded(`
      const { Worker } = require('node:worker_threads');
      const started = Date.now();
      const w = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: process.argv.slice(1, 3) });
      setTimeout(() => w.terminate().then(() => console.log('terminated', Date.now() - started < 20000)), 300);`,
    cube, fifo);
    assert.strictEqual(r.killed, '', `${name}: ${r.killed}`);
    assert.strictEqual(r.status, 0, `${name}: ${r.stderr}`);
    assert.strictEqual(r.stdout, 'terminated true\n', name);
  }
});
