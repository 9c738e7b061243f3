'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, outDir, sourceDir, boxTriangles, torusTriangles, writeStl, tempDir } = require('./support');

const { NodeToolpather } = require(addonPath);

function setup(t) {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  return { dir, cube, out: path.join(dir, 'cube.json') };
}

test('too few arguments: the argument-count string, for every method', () => {
  const tp = new NodeToolpather();
  for (const method of ['runVantoliKolv', 'createBasicSlice', 'createRegionedSlice', 'createFilledSlice', 'getMetaData']) {
    for (const args of [[], ['model']]) {
      assert.throws(() => tp[method](...args), (e) => e === `Expected at least 2 args; got ${args.length}\n`, method);
    }
  }
});

test('a slicing run resolves with null; progress arrives, the last text last; the toolpath is written', async (t) => {
  const { cube, out } = setup(t);
  const texts = [];
  const job = new NodeToolpather().runVantoliKolv(cube, out, (text) => texts.push(text), '{"layerHeight": 0.2}');
  assert.deepStrictEqual(Object.keys(job), ['sliceCompletionPromise', 'cancelFunc']);
  assert.strictEqual(await job.sliceCompletionPromise, null);
  assert.ok(texts.length >= 1);
  assert.match(texts[texts.length - 1], /^done \d+ commands/);
  const toolpath = JSON.parse(fs.readFileSync(out, 'utf8'));
  assert.ok(Array.isArray(toolpath) && toolpath.length > 50);
  // Cancelling after the outcome changes nothing.
  job.cancelFunc();
  assert.strictEqual(await job.sliceCompletionPromise, null);
});

test('progress texts that arrive while the JavaScript thread is busy reach it once, the newest', async (t) => {
  const { cube, out } = setup(t);
  const texts = [];
  const job = new NodeToolpather().runVantoliKolv(cube, out, (text) => texts.push(text), '{"layerHeight": 0.1}');
  // Keep the JavaScript thread busy until the run has written its file, and a little longer.
  const start = Date.now();
  while (!fs.existsSync(out) && Date.now() - start < 120000);
  const until = Date.now() + 200;
  while (Date.now() < until);
  await job.sliceCompletionPromise;
  assert.ok(texts.length <= 2, `${texts.length} deliveries for 100 layers: ${JSON.stringify(texts)}`);
  assert.match(texts[texts.length - 1], /^done /);
});

test('the slicer\'s failures reject with an Error of the described text; getMetaData throws it', async (t) => {
  const { dir, cube, out } = setup(t);
  const tp = new NodeToolpather();
  const missing = path.join(dir, 'missing.stl');
  const cases = [
    ['a bad setting', [cube, out, null, '{"bogus": 1}'], /^ERROR: \(Config\)\S/],
    ['a missing model, with the reason', [missing, out], /^ERROR: cannot load model ".*missing\.stl": unable to open file in readBadBinarySTLFromFile$/],
    ['a bad orientation', [cube, out, null, '', '[1, 2]'], /^ERROR: [^(]/],
    ['an output in a missing folder', [cube, path.join(dir, 'no', 'x.json')], /^ERROR: \(std::exception\) /],
    // The four further texts: a non-string is the empty text, a string is handed on.
    ['a reserved text', [cube, out, null, '', '', 'x'], /^ERROR: [^(]/],
    ['a number as first text, in decimal', [123, out], /^ERROR: cannot load model "123"/],
    // Stood on a corner, the cube meets the plate at a point: nothing to lay down on it.
    ['a model on its corner', [cube, out, null, '', '[0.6154797086703873, -0.7853981633974483, 0]'], /^ERROR: the first layer is empty/],
  ];
  for (const [name, args, message] of cases) {
    await assert.rejects(tp.runVantoliKolv(...args).sliceCompletionPromise, (e) => e instanceof Error && message.test(e.message), name);
  }
  assert.strictEqual(await tp.runVantoliKolv(cube, out, null, '', '', 7, {}).sliceCompletionPromise, null);
  await assert.rejects(tp.createRegionedSlice(cube, '{"bogus": 1}').chunkStackPromise, /^Error: ERROR: \(Config\)/);
  assert.throws(() => tp.getMetaData(missing, ''), (e) => typeof e === 'string' && /^ERROR: cannot load model/.test(e));
});

test('failure texts for every kind of exception', () => {
  const kit = require(path.join(outDir, 'tests', 'nodekolv_values_testkit.node'));
  const cases = [
    ['std', 'bad', 'ERROR: (std::exception) bad'],
    ['kvl', 'no layers', 'ERROR: no layers'],
    ['config', 'layerHeight: must be > 0', 'ERROR: (Config)layerHeight: must be > 0'],
    ['char*', 'plain', 'ERROR: (char*) plain'],
    ['other', '', 'ERROR: unknown failure'],
  ];
  for (const [kind, text, described] of cases) assert.strictEqual(kit.describe(kind, text), described, kind);
});

test('getMetaData answers at once', (t) => {
  const { cube } = setup(t);
  const meta = new NodeToolpather().getMetaData(cube, '{"layerHeight": 0.5}');
  assert.strictEqual(meta.triangles, 12);
  assert.strictEqual(meta.layerCount, 20);
  assert.strictEqual(meta.isWatertight, true);
});

// The three ways a script's stalled slice ends, as rows [name, script, status, what the child
// reports]: `stalled(end)` is the script that starts the slice and, once it waits, runs `end`
// (which reports the job's rejection itself); `report` is how the child reports ('console.log'
// on its standard output, 'console.error' on its standard error).
function stopRows(stalled, report) {
  return [
    ['cancelFunc()', stalled('job.cancelFunc()'), 0, 'Cancelled\n'],
    ['process.exit()', stalled('process.exit(3)'), 3, ''],
    ['worker.terminate()', `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(stalled("require('node:worker_threads').parentPort.postMessage('waiting')"))}, { eval: true });
      w.once('message', () => w.terminate().then((code) => ${report}('terminated', code)));`,
    0, 'terminated 1\n'],
  ];
}

// Runs each row in a child Node.js with `stdio`, within `timeout` ms: it ends by itself with the
// row's status and reports what the row says on `stream` ('stdout' or 'stderr').
function expectRowsEnd(rows, stdio, stream, timeout) {
  for (const [name, script, status, reported] of rows) {
    const started = Date.now();
    const r = spawnSync(process.execPath, ['-e', script], { stdio, encoding: 'utf8', timeout });
    assert.strictEqual(r.signal, null, `${name}: still running after ${Date.now() - started} ms`);
    assert.strictEqual(r.status, status, `${name}: ${r.stderr}`);
    assert.strictEqual(r[stream], reported, name);
  }
}

// Runs a script in a child Node.js, which ends only once every job on its pool has ended.
function runChild(script, ...args) {
  const r = spawnSync(process.execPath, ['-e', `const { NodeToolpather } = require(${JSON.stringify(addonPath)});\n${script}`, ...args],
    { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  return r.stdout;
}

test('a failing or cancelled run leaves an earlier toolpath as it was', async (t) => {
  const { dir, cube, out } = setup(t);
  fs.writeFileSync(out, 'earlier');
  await assert.rejects(new NodeToolpather().runVantoliKolv(cube, out, null, '', '[0, 0]').sliceCompletionPromise);
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'earlier');
  // A model that takes a while: a cancel can only come too late for a run that has already ended.
  const torus = path.join(dir, 'torus.stl');
  writeStl(torus, torusTriangles(30, 12, 360, 180));
  const stdout = runChild(`
    const job = new NodeToolpather().runVantoliKolv(process.argv[1], process.argv[2], () => {}, '{"layerHeight": 0.05}');
    job.cancelFunc();
    job.cancelFunc();
    job.sliceCompletionPromise.catch((e) => console.log(e instanceof Error, e.message));`, torus, out);
  assert.strictEqual(stdout, 'true Cancelled\n');
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'earlier');
});

test('a progress function that throws reaches the host as uncaught; the run goes on', (t) => {
  const { cube, out } = setup(t);
  const stdout = runChild(`
    let uncaught = 0;
    process.on('uncaughtException', () => { ++uncaught; });
    new NodeToolpather().runVantoliKolv(process.argv[1], process.argv[2], () => { throw new Error('boom'); }, '')
      .sliceCompletionPromise.then((v) => console.log(v, uncaught > 0));`, cube, out);
  assert.strictEqual(stdout, 'null true\n');
  assert.ok(fs.statSync(out).size > 0);
});

test('cancel while the run slices: rejected at once, the run stops before writing', (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  const out = path.join(dir, 'torus.json');
  writeStl(torus, torusTriangles(30, 12, 360, 180));
  fs.writeFileSync(out, 'earlier');
  const stdout = runChild(`
    const texts = [];
    let job, cancelledAt = -1, rejected = '';
    job = new NodeToolpather().runVantoliKolv(process.argv[1], process.argv[2], (text) => {
      texts.push(text);
      if (cancelledAt < 0 && text.startsWith('layer ')) {
        cancelledAt = texts.length;
        job.cancelFunc();
        // The Promise is rejected before anything else runs on this thread.
        Promise.race([job.sliceCompletionPromise, Promise.resolve('pending')])
          .then((v) => { rejected = v; }, (e) => { rejected = e.message; });
      }
    }, '{"layerHeight": 0.05}');
    process.on('exit', () => console.log(JSON.stringify({ cancelledAt, rejected, after: texts.slice(cancelledAt) })));`,
  torus, out);
  const { cancelledAt, rejected, after } = JSON.parse(stdout);
  assert.ok(cancelledAt > 0);
  assert.strictEqual(rejected, 'Cancelled');
  assert.ok(after.every((text) => text.startsWith('layer ')), JSON.stringify(after));
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'earlier');
});

// The run writes inside this process: into a FIFO it never waits for ever. With no reader it fails
// at once; with a reader that takes nothing (the FIFO is full before the run starts, so the run
// waits to write its last bytes once it says "writing"), cancelFunc(), process.exit() and
// worker.terminate() each end it, and the script then ends by itself.
test('a run into a FIFO never waits for ever: none reading, then cancel, exit, terminate', async (t) => {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  const fifo = path.join(dir, 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const stalled = (end) => `
    const fs = require('node:fs');
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const fifo = ${JSON.stringify(fifo)};
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const filler = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    for (;;) {
      try { fs.writeSync(filler, Buffer.alloc(4096)); } catch (e) { if (e.code === 'EAGAIN') break; throw e; }
    }
    let waiting = false;
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(cube)}, fifo, (text) => {
      if (waiting || !text.startsWith('writing ')) return;
      waiting = true;
      setTimeout(() => ${end}, 300);
    }, '{"layerHeight": 1}');
    job.sliceCompletionPromise.then(() => console.log('resolved'), (e) => console.log(e.message));`;
  const cases = [
    ['no reader', `
      const { NodeToolpather } = require(${JSON.stringify(addonPath)});
      new NodeToolpather().runVantoliKolv(${JSON.stringify(cube)}, ${JSON.stringify(fifo)}, () => {}, '{"layerHeight": 1}')
        .sliceCompletionPromise.then(() => console.log('resolved'), (e) => console.log(e.message));`,
    0, `ERROR: (std::exception) no process reads ${fifo}: No such device or address\n`],
    ...stopRows(stalled, 'console.log'),
  ];
  expectRowsEnd(cases, 'pipe', 'stdout', 40000);
  assert.ok(fs.statSync(fifo).isFIFO());
});

// Without a progress function the run writes its progress to the standard output, and never waits
// for ever for that either. The child's standard output is a full FIFO that nobody reads (filled
// before the child starts, its read end held open by this process), so the run's first line waits;
// cancelFunc(), process.exit() and worker.terminate() each end it, and the child then ends by
// itself. It reports on its standard error.
test('a run without a progress function never waits for ever for its standard output', (t) => {
  const dir = tempDir(t);
  const cube = path.join(dir, 'cube.stl');
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  const fifo = path.join(dir, 'stdout');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const filler = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  for (;;) {
    try { fs.writeSync(filler, Buffer.alloc(4096)); } catch (e) { if (e.code === 'EAGAIN') break; throw e; }
  }
  fs.closeSync(filler);
  const stdout = fs.openSync(fifo, fs.constants.O_WRONLY);  // blocking, as a shell's pipe is
  t.after(() => { fs.closeSync(stdout); fs.closeSync(reader); });
  const stalled = (end) => `
    const { NodeToolpather } = require(${JSON.stringify(addonPath)});
    const job = new NodeToolpather().runVantoliKolv(${JSON.stringify(cube)}, ${JSON.stringify(path.join(dir, 'out.json'))}, undefined, '{"layerHeight": 1}');
    job.sliceCompletionPromise.then(() => console.error('resolved'), (e) => console.error(e.message));
    setTimeout(() => ${end}, 500);`;
  expectRowsEnd(stopRows(stalled, 'console.error'), ['ignore', stdout, 'pipe'], 'stderr', 15000);
});

test('the toolpath is one velomarate accepts and times', { skip: !fs.existsSync(path.join(outDir, 'velomarate')) && 'velomarate not built' }, async (t) => {
  const { cube, out } = setup(t);
  assert.strictEqual(await new NodeToolpather().runVantoliKolv(cube, out, null, '').sliceCompletionPromise, null);
  const config = path.join(sourceDir, 'acceleration', 'tests', 'fixtures', 'xy_4axis.json');
  const timed = spawnSync(path.join(outDir, 'velomarate'), ['-c', config, '--time', out], { encoding: 'utf8' });
  assert.strictEqual(timed.status, 0, timed.stderr);
  assert.ok(Number(timed.stdout) > 0, timed.stdout);
  const checked = spawnSync(path.join(outDir, 'velomarate'), ['-c', config, '--fast-test', out], { encoding: 'utf8' });
  assert.strictEqual(checked.status, 0, checked.stdout + checked.stderr);
});

// A cancel that comes while the run puts its toolpath in place ("writing ...") either comes in
// time, and the earlier file stays for good, or finds the run committing, settles nothing, and the
// run resolves with its toolpath in place. An application that slices again at once to the same
// path keeps that second run's toolpath.
test('cancel during "writing": rejected only while the toolpath can still be kept from its place', (t) => {
  const dir = tempDir(t);
  const torus = path.join(dir, 'torus.stl');
  const cube = path.join(dir, 'cube.stl');
  const out = path.join(dir, 'out.json');
  writeStl(torus, torusTriangles(30, 12, 96, 48));
  writeStl(cube, boxTriangles(0, 0, 0, 10, 10, 10));
  const outcomes = new Set();
  for (let round = 0; round < 3; ++round) {
    for (const again of [false, true]) {
      fs.writeFileSync(out, 'earlier');
      // The process ends once both runs have ended on the pool, so the file is what they left.
      const stdout = runChild(`
        const [torus, cube, out, again] = process.argv.slice(1);
        const job = new NodeToolpather().runVantoliKolv(torus, out, (text) => {
          if (text.startsWith('writing ')) job.cancelFunc();
        });
        job.sliceCompletionPromise.then(() => 'resolved', (e) => e.message).then((outcome) => {
          console.log(outcome);
          if (again === 'true') new NodeToolpather().runVantoliKolv(cube, out, () => {}).sliceCompletionPromise.then(() => console.log('again'));
        });`, torus, cube, out, String(again));
      const [outcome, second] = stdout.trim().split('\n');
      outcomes.add(outcome);
      const left = fs.readFileSync(out, 'utf8');
      if (again) {
        assert.strictEqual(second, 'again');
        assert.ok(left.startsWith('[') && left.includes('cube.stl'), `${outcome}: ${left.slice(0, 80)}`);
      } else if (outcome === 'Cancelled') {
        assert.strictEqual(left, 'earlier');
      } else {
        assert.strictEqual(outcome, 'resolved');
        assert.ok(left.includes('torus.stl'), left.slice(0, 80));
      }
    }
  }
  t.diagnostic(`outcomes: ${[...outcomes].join(', ')}`);
});
