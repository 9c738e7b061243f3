'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  addonPath, boxPointsAndFaces, boxTriangles, torusTriangles, writeStl, writeSoup, tempDir, workerJob,
  underAddressSanitizer,
} = require('./support');

const { NodeMesh, Orienter } = require(addonPath);

// The bound of the endings below: one that only work left to run exceeds. The endings take a
// second or two on a loaded machine (twice that under AddressSanitizer); the work would go on for
// minutes (a slicing run at 0.01 mm layers), 30 s (a search step) or over half a minute (the first
// layer of the soup). A load that was not stopped when cancelled is seen by its slicing starting.
const hangBound = 20000;

function orienter(options = {}) {
  const m = new NodeMesh();
  const { points, faces } = boxPointsAndFaces(0, 0, 0, 30, 10, 2);
  m.loadFlatPointsAndFaces(points, faces);
  return new Orienter({ meshes: [m], seed: 5, ...options });
}

// Resolves with the calls a callback received; `answer(n)` decides whether the search goes on.
function run(o, timeMs, iterations, answer) {
  return new Promise((resolve) => {
    const calls = [];
    function callback(arg) {
      calls.push({ arg, self: this, callback });
      const more = answer(calls.length, callback);
      if (!more) setImmediate(() => resolve(calls));
      return more;
    }
    assert.strictEqual(o._searchOrientations(timeMs, iterations, callback), undefined);
    assert.strictEqual(callback.__data, o);
  });
}

test('a background search calls back after each step while the answer is true', async () => {
  const o = orienter();
  const answers = [true, 1, 'yes', {}, false];
  const calls = await run(o, null, 10, (n) => answers[n - 1]);
  assert.strictEqual(calls.length, 5);
  for (const c of calls) assert.strictEqual(c.arg, o);
  assert.ok(o.getSearchStats().numIterations <= 5 * 10 + 1);
  assert.ok(o.getSearchStats().numIterations > 10);
});

test('a value stored in __data is passed to the next call; falsy answers end the job', async () => {
  const o = orienter();
  const replaced = { mine: true };
  const calls = await run(o, 100, 5, (n, cb) => { if (n === 1) cb.__data = replaced; return n < 2; });
  assert.strictEqual(calls[1].arg, replaced);
  for (const c of calls) assert.strictEqual(c.self, c.callback);
  for (const falsy of [undefined, null, 0, NaN, '']) {
    const ended = await run(o, 100, 2, () => falsy);
    assert.strictEqual(ended.length, 1);
  }
});

// Counted, not timed: a read that waited for the running step would come back only once the step
// had ended, and the step's callback would then run at the loop's next turn, before the read was
// counted. The step runs for more than a second and a half from its start (the search counts whole
// seconds: a limit of 1500 ms runs until the second after), and the reads go on for at least a
// second, in which the pool has started it; so every read answers while it runs, and the
// synchronous step, made then, finds it running.
test('reads answer at once while a step runs; a synchronous step waits for it', async () => {
  const o = orienter();
  let stepEnded = false;
  const done = run(o, 1500, null, () => { stepEnded = true; return false; });
  const until = Date.now() + 1000;
  let reads = 0, whileRunning = 0;
  while (!stepEnded && (Date.now() < until || reads < 20)) {
    o.bestCandidate();
    o.getSearchStats();
    ++reads;
    await new Promise((r) => setImmediate(r));
    if (!stepEnded) ++whileRunning;
  }
  assert.strictEqual(whileRunning, reads, `${whileRunning} of ${reads} reads answered while the step ran`);
  // Started while the background step runs, it follows that step.
  assert.strictEqual(o._searchOrientations(1, 1).length, 3);
  assert.ok(o.getSearchStats().totalTimeMs >= 1500, 'the background step ended first');
  await done;
});

test('a callback that throws gets no further calls and reaches the host as uncaught', () => {
  const script = `
    const { NodeMesh, Orienter } = require(${JSON.stringify(addonPath)});
    const m = new NodeMesh();
    m.loadFlatTriangleBuffer([0,0,0, 1,0,0, 0,1,0, 0,0,0, 0,0,1, 1,0,0, 0,0,0, 0,1,0, 0,0,1, 1,0,0, 0,0,1, 0,1,0]);
    let calls = 0;
    process.on('uncaughtException', (e) => { console.log('uncaught', e.message); setTimeout(() => console.log('calls', calls), 100); });
    new Orienter({ meshes: [m] })._searchOrientations(10, 5, () => { ++calls; throw new Error('boom'); });`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /uncaught boom\ncalls 1\n/);
});

test('a background step that fails ends its job with an Error for the callback; node goes on', () => {
  // Tilted, the 1000 km plate would be sliced into more layers than the slicer takes.
  const script = `
    const { NodeMesh, SliceOrienter } = require(${JSON.stringify(addonPath)});
    const { boxPointsAndFaces } = require(${JSON.stringify(require.resolve('./support'))});
    const m = new NodeMesh();
    const { points, faces } = boxPointsAndFaces(0, 0, 0, 1e6, 1e6, 0.5);
    m.loadFlatPointsAndFaces(points, faces);
    const o = new SliceOrienter({ configuration: { layerHeight: 0.01 }, gaggle: [m], initialTemp: 10, coolingFactor: 0.9 });
    const calls = [];
    o._searchOrientations(null, 5, function (self, error) {
      calls.push([self === o, error instanceof Error, error && error.message]);
      return true;
    });
    process.on('exit', () => console.log(JSON.stringify(calls)));`;
  // A hang check, not a timing: the plate's first layer, measured for every candidate as it would
  // print, costs seconds (minutes under AddressSanitizer on a loaded machine).
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 240000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const calls = JSON.parse(r.stdout);
  assert.ok(calls.length >= 1);
  for (const c of calls.slice(0, -1)) assert.deepStrictEqual(c, [true, false, null]);
  assert.deepStrictEqual(calls[calls.length - 1], [true, true, 'the model would take more than 10 million layers']);
});

test('a script that drops its orienter while a step runs exits cleanly', () => {
  const script = `
    const { NodeMesh, Orienter } = require(${JSON.stringify(addonPath)});
    const m = new NodeMesh();
    m.loadFlatTriangleBuffer([0,0,0, 1,0,0, 0,1,0, 0,0,0, 0,0,1, 1,0,0, 0,0,0, 0,1,0, 0,0,1, 1,0,0, 0,0,1, 0,1,0]);
    let o = new Orienter({ meshes: [m] });
    let n = 0;
    const cb = () => { global.gc(); return ++n < 3; };
    o._searchOrientations(null, null, cb);
    o = null;
    cb.__data = null;
    global.gc();
    process.on('exit', () => console.log('steps', n));`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /steps 3/);
});

test('limits of 2^53 and beyond mean no limit: refused on the JavaScript thread, bounded on the pool', () => {
  const script = `
    const { NodeMesh, Orienter } = require(${JSON.stringify(addonPath)});
    const m = new NodeMesh();
    m.loadFlatTriangleBuffer([0,0,0, 1,0,0, 0,1,0, 0,0,0, 0,0,1, 1,0,0, 0,0,0, 0,1,0, 0,0,1, 1,0,0, 0,0,1, 0,1,0]);
    const o = new Orienter({ meshes: [m] });
    const out = [];
    const limits = [[Infinity, Infinity], [1e300, null], [undefined, 2 ** 53], [2 ** 60, -Infinity]];
    for (const [t, i] of limits) {
      try { o._searchOrientations(t, i); out.push('ran'); } catch (e) { out.push(e); }
    }
    // Below 2^53 a limit is one: a step of 2^53 - 1 ms with 3 iterations ends after those.
    out.push(o._searchOrientations(2 ** 53 - 1, 3).length);
    let steps = 0;
    (function next() {
      if (steps === limits.length) return console.log(JSON.stringify(out));
      const [t, i] = limits[steps++];
      o._searchOrientations(t, i, () => { setImmediate(next); return false; });
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr || 'the child hung');
  const refused = 'a search step on the JavaScript thread needs a time or an iteration limit';
  assert.deepStrictEqual(JSON.parse(r.stdout), [refused, refused, refused, refused, 3]);
});

// A slicing run and a search step that would each take minutes; the script exits while both run,
// on the main thread and in a worker.
test('process.exit() while a slicing run and a background search run exits at once', (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(30, 12, 360, 180));
  const body = `
    const { NodeMesh, Orienter, NodeToolpather } = require(${JSON.stringify(addonPath)});
    const m = new NodeMesh();
    m.loadFlatTriangleBuffer(${JSON.stringify(boxTriangles(0, 0, 0, 30, 10, 2))});
    const o = new Orienter({ meshes: [m] });
    let started = false;
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(torus)}, ${JSON.stringify(path.join(dir, 'out.json'))}, (text) => {
      if (started || !text.startsWith('layer ')) return;
      started = true;
      o._searchOrientations(600000, null, () => true);
      setTimeout(() => process.exit(0), 300);
    }, '{"layerHeight": 0.01}');`;
  const inWorker = `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(body)}, { eval: true }).on('exit', (code) => console.log('worker', code));`;
  for (const [where, script, expected] of [['main', body, ''], ['worker', inWorker, 'worker 0\n']]) {
    const started = Date.now();
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(r.signal, null, `${where}: still running after ${Date.now() - started} ms`);
    assert.strictEqual(r.status, 0, `${where}: ${r.stderr}`);
    assert.strictEqual(r.stdout, expected, where);
    assert.ok(Date.now() - started < 20000, `${where}: ${Date.now() - started} ms`);
  }
});

// A worker runs a slicing run of a minute or more, or a 30 s search step; once it has started,
// the script exits (on the main thread, which never loads the addon) or terminates the worker.
test('work in a worker stops when the process exits or the worker is terminated', async (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(100, 60, 360, 180));
  const body = (work) => `
    const { parentPort } = require('node:worker_threads');
    const { NodeMesh, Orienter, NodeToolpather } = require(${JSON.stringify(addonPath)});
    if (${JSON.stringify(work)} === 'slice') {
      let started = false;
      new NodeToolpather().runVantoliKolv(${JSON.stringify(torus)}, ${JSON.stringify(path.join(dir, 'out.json'))}, (text) => {
        if (started || !text.startsWith('layer ')) return;
        started = true;
        parentPort.postMessage('started');
      }, '{"layerHeight": 0.01}');
    } else {
      const m = new NodeMesh();
      m.loadFlatTriangleBuffer(${JSON.stringify(boxTriangles(0, 0, 0, 30, 10, 2))});
      new Orienter({ meshes: [m] })._searchOrientations(30000, null, () => true);
      setTimeout(() => parentPort.postMessage('started'), 300);
    }`;
  for (const work of ['slice', 'search']) {
    for (const end of ['exit', 'terminate']) {
      await t.test(`${work}, ${end}`, () => {
        const script = `
          const { Worker } = require('node:worker_threads');
          const w = new Worker(${JSON.stringify(body(work))}, { eval: true });
          w.on('error', (e) => console.log('error', e.message));
          w.once('message', () => {
            console.log('started', Date.now());
            if (${JSON.stringify(end)} === 'exit') process.exit(0);
            w.terminate().then((code) => console.log('terminated', code));
          });`;
        const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 90000 });
        const ended = Date.now();
        assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
        assert.strictEqual(r.status, 0, r.stderr);
        const lines = r.stdout.trim().split('\n');
        assert.match(lines[0], /^started \d+$/);
        assert.deepStrictEqual(lines.slice(1), end === 'exit' ? [] : ['terminated 1']);
        const took = ended - Number(lines[0].split(' ')[1]);
        assert.ok(took < hangBound, `${took} ms after the work started`);
      });
    }
  }
});


// The children run on a pool of four threads, whatever the machine's settings.
function spawnChild(script, timeout = 90000) {
  return spawnSync(process.execPath, ['-e', script],
    { encoding: 'utf8', timeout, env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
}

// Eight workers with a slicing run of minutes or a 30 s search step each: four run, four wait in
// the pool's queue. The main thread exits, with or without the addon loaded there.
test('more jobs in workers than pool threads: process.exit() stops every one, running or queued', async (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(100, 60, 360, 180));
  for (const [work, mainLoads] of [['slice', false], ['slice', true], ['search', false]]) {
    await t.test(`${work}, the main thread ${mainLoads ? 'loads' : 'does not load'} the addon`, () => {
      const script = `
        const { Worker } = require('node:worker_threads');
        if (${mainLoads}) require(${JSON.stringify(addonPath)});
        const body = ${JSON.stringify(workerJob(addonPath, work, torus, path.join(dir, 'out')))};
        let queued = 0, started = 0;
        for (let i = 0; i < 8; ++i) {
          new Worker(body, { eval: true, workerData: i }).on('message', (m) => {
            if (m === 'queued') ++queued;
            if (m === 'started') ++started;
            if (queued === 8 && started === ${work === 'slice' ? 4 : 0} && m !== 'going on') {
              setTimeout(() => { console.log(Date.now()); process.exit(0); }, ${work === 'slice' ? 0 : 300});
            }
          });
        }`;
      const r = spawnChild(script);
      const ended = Date.now();
      assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
      assert.strictEqual(r.status, 0, r.stderr);
      const took = ended - Number(r.stdout.trim());
      assert.ok(took < hangBound, `${took} ms after process.exit()`);
    });
  }
});

// Six workers slicing: four run, two wait for a pool thread. Terminated, those two settle at
// once; the four run on until the process exits.
test('worker.terminate() of a worker whose job waits for a pool thread settles at once', (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(100, 60, 360, 180));
  const script = `
    const { Worker } = require('node:worker_threads');
    const body = ${JSON.stringify(workerJob(addonPath, 'slice', torus, path.join(dir, 'out')))};
    const workers = [];
    let queued = 0, running = new Set(), goingOn = 0, t0 = 0;
    for (let i = 0; i < 6; ++i) {
      const w = new Worker(body, { eval: true, workerData: i });
      workers.push(w);
      w.on('message', (m) => {
        if (m === 'queued') ++queued;
        if (m === 'started') running.add(w);
        if (m === 'going on' && t0 > 0) ++goingOn;
        if (t0 === 0 && queued === 6 && running.size === 4) {
          t0 = Date.now();
          const waiting = workers.filter((x) => !running.has(x));
          Promise.all(waiting.map((x) => x.terminate())).then(() => {
            console.log('terminated', waiting.length, Date.now() - t0);
            const check = setInterval(() => { if (goingOn > 0) { clearInterval(check); process.exit(0); } }, 20);
          });
        }
      });
    }`;
  const r = spawnChild(script);
  assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
  assert.strictEqual(r.status, 0, r.stderr);
  const [, count, took] = r.stdout.trim().split(' ');
  assert.strictEqual(count, '2');
  assert.ok(Number(took) < hangBound, `${took} ms to terminate`);
});

// The three ways an application ends a run, each printing when it did: `run(onTime)` is the run's
// script, which calls `onTime` at the chosen moment; in a worker, that moment is told to the main
// thread as `moment`, which then terminates the worker.
function threeEndings(run, moment) {
  return {
    cancel: run('console.log(Date.now()); job.cancelFunc();'),
    exit: run('console.log(Date.now()); process.exit(0);'),
    terminate: `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(run(`require('node:worker_threads').parentPort.postMessage(${JSON.stringify(moment)});`))}, { eval: true });
      w.once('message', () => { console.log(Date.now()); w.terminate(); });`,
  };
}

// A soup of half a million facets takes several seconds to load (more on a busy machine); 300 ms
// into the load the run is cancelled, the process exits, or its worker is terminated.
test('cancel, process.exit() or worker.terminate() while the model loads end the job at once', async (t) => {
  const dir = tempDir(t);
  const soup = path.join(dir, 'soup.stl');
  writeSoup(soup, 500000);
  const job = (onLoading) => `
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(soup)}, ${JSON.stringify(path.join(dir, 'soup.json'))}, (text) => {
      if (text.startsWith('loading ')) setTimeout(() => { ${onLoading} }, 300);
      if (text.startsWith('slicing ')) console.log('loaded');
    });
    job.sliceCompletionPromise.catch(() => {});`;
  const scripts = threeEndings(job, 'loading');
  for (const [end, script] of Object.entries(scripts)) {
    await t.test(end, () => {
      const r = spawnChild(script);
      const ended = Date.now();
      assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
      assert.strictEqual(r.status, 0, r.stderr);
      assert.match(r.stdout, /^\d+\n$/, 'the load ended without slicing');
      const took = ended - Number(r.stdout.trim());
      assert.ok(took < hangBound, `${took} ms after the ${end}`);
    });
  }
});

// A soup of 200,000 facets has one layer to cut and 200,000 open pieces to stitch in it, seconds
// of work that looks at the cancel flag as it goes. As its layers begin the run is
// cancelled, the process exits, or its worker is terminated: the job ends within seconds, inside
// the layer (or, once the layer is done, by refusing it: a soup's cut has no area), and writes
// nothing. A terminated worker's process ends 1.4-2.3 s after the terminate at load 9, 4-7 s under
// AddressSanitizer, which doubles the bound.
test('cancel, process.exit() or worker.terminate() while the first layer of a soup is cut end the job at once', async (t) => {
  const dir = tempDir(t);
  const soup = path.join(dir, 'soup.stl');
  const output = path.join(dir, 'soup.json');
  writeSoup(soup, 200000);
  const job = (onSlicing) => `
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(soup)}, ${JSON.stringify(output)}, (text) => {
      if (text.startsWith('slicing ')) { ${onSlicing} }
    });
    job.sliceCompletionPromise.catch(() => {});`;
  const scripts = threeEndings(job, 'slicing');
  for (const [end, script] of Object.entries(scripts)) {
    await t.test(end, () => {
      const r = spawnChild(script, 120000);
      const ended = Date.now();
      assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
      assert.strictEqual(r.status, 0, r.stderr);
      assert.match(r.stdout, /^\d+\n$/);
      const took = ended - Number(r.stdout.trim());
      assert.ok(took < (underAddressSanitizer ? 2 : 1) * hangBound, `${took} ms after the ${end}`);
      assert.ok(!fs.existsSync(output), 'nothing written');
    });
  }
});

// The application's own "exit" listener, added before the addon starts its work, throws or exits
// again; the process still ends without waiting for the slicing run.
test('an earlier "exit" listener that throws or calls process.exit() does not keep the work running', async (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(100, 60, 360, 180));
  for (const listener of ["throw new Error('boom')", 'process.exit(3)']) {
    await t.test(listener, () => {
      const script = `
        const { NodeToolpather } = require(${JSON.stringify(addonPath)});
        process.on('exit', () => { ${listener}; });
        let started = false;
        new NodeToolpather().runVantoliKolv(${JSON.stringify(torus)}, ${JSON.stringify(path.join(dir, 'out.json'))}, (text) => {
          if (started || !text.startsWith('layer ')) return;
          started = true;
          console.log(Date.now());
          process.exit(0);
        }, '{"layerHeight": 0.01}');`;
      const r = spawnChild(script);
      const ended = Date.now();
      assert.strictEqual(r.signal, null, `still running at the bound; ${r.stdout}`);
      const took = ended - Number(r.stdout.trim());
      assert.ok(took < hangBound, `${took} ms after process.exit()`);
    });
  }
});
