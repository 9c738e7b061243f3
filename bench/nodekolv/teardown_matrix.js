'use strict';
// Every long or throwing call of both addons, made in a worker that is then ended: terminated,
// by process.exit() on the main thread, or by the main loop ending with the worker unreferenced;
// at the worker's word that it starts calling ("before") and some time into its calls ("during").
// Prints one line per combination: how the process ended and how long after the ending.
//
//   node bench/nodekolv/teardown_matrix.js [name-filter] [--jobs N] [--delays 0,500,2500]
//
// Outcome "ok": status 0, no signal, within 5 s; "slow": ended cleanly but later; "hang": still
// running at the 60 s bound; "abort"/"status N": the process died or failed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const support = require(path.join(root, 'nodekolv', 'addon', 'tests', 'support.js'));
const { addonPath, outDir, boxTriangles, sphereTriangles, writeStl, writeSoup, writeAsciiSoup } = support;
const printerPath = path.join(outDir, 'tressolinjs.node');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [value] = args.splice(i, 2).slice(1);
  return value;
};
const jobs = Number(option('--jobs', 3));
const delays = option('--delays', '0,500,2500').split(',').map(Number);
const filter = args[0] ? new RegExp(args[0]) : null;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'teardown-matrix-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

// Inputs: a closed sphere of a million facets, a soup of 200,000 separate facets (binary and a
// million as ASCII), a FIFO nobody writes.
writeStl(file('sphere.stl'), sphereTriangles(501, 1000, 50));
writeSoup(file('soup.stl'), 200000);
if (!filter || filter.test('ascii')) writeAsciiSoup(file('ascii.stl'), 1000000);
fs.writeFileSync(file('cube.stl'), Buffer.alloc(0));
writeStl(file('cube.stl'), boxTriangles(0, 0, 0, 10, 10, 10));
require('node:child_process').execFileSync('mkfifo', [file('fifo')]);
const J = JSON.stringify;

const sphere = `const sphere = new NodeMesh(); sphere.loadFromSTLFile(${J(file('sphere.stl'))});`;
const box = `const box = new NodeMesh(); box.loadFlatTriangleBuffer(${J(boxTriangles(0, 0, 0, 30, 10, 2))});`;
const bigArrays = `
  const flat = sphere.dumpFlatVertices(), faces = sphere.dumpFlatFaces();
  const soup = []; for (let i = 0; i < faces.length; ++i) { const k = 3 * faces[i]; soup.push(flat[k], flat[k + 1], flat[k + 2]); }`;

// name: [setup, call, repeat]. A repeated call is made over and over for up to a minute; another
// is made once (background work, Promises, callbacks).
const slicer = {
  'getVersion': ['', 'getVersion()', true],
  'new NodeMesh': ['', 'new NodeMesh()', true],
  'isWatertight 1M': [sphere, 'sphere.isWatertight()', true],
  'numFaces/numVertices': [sphere, 'sphere.numFaces() + sphere.numVertices()', true],
  'loadFromSTLFile 1M sphere': ['', `new NodeMesh().loadFromSTLFile(${J(file('sphere.stl'))})`, true],
  'loadFromSTLFile 200k soup': ['', `new NodeMesh().loadFromSTLFile(${J(file('soup.stl'))})`, true],
  'loadFromSTLFile 1M ascii': ['', `new NodeMesh().loadFromSTLFile(${J(file('ascii.stl'))})`, true],
  'loadFromSTLFile missing (throws)': ['', `try { new NodeMesh().loadFromSTLFile(${J(file('none.stl'))}); } catch (e) {}`, true],
  'loadFromSTLFile FIFO': ['', `try { new NodeMesh().loadFromSTLFile(${J(file('fifo'))}); } catch (e) {}`, true],
  'loadFlatPointsAndFaces 1M': [sphere + bigArrays, 'new NodeMesh().loadFlatPointsAndFaces(flat, faces)', true],
  'loadFlatPointsAndFaces bad index (throws)': [sphere + bigArrays + 'faces[faces.length - 1] = 1e9;',
    'try { new NodeMesh().loadFlatPointsAndFaces(flat, faces); } catch (e) {}', true],
  'loadFlatTriangleBuffer 1M': [sphere + bigArrays, 'new NodeMesh().loadFlatTriangleBuffer(soup)', true],
  'loadFlatTriangleBuffer NaN (throws)': [sphere + bigArrays + 'soup[soup.length - 1] = NaN;',
    'try { new NodeMesh().loadFlatTriangleBuffer(soup); } catch (e) {}', true],
  'dumpFlatVertices 1M': [sphere, 'sphere.dumpFlatVertices()', true],
  'dumpFlatFaces 1M': [sphere, 'sphere.dumpFlatFaces()', true],
  'flatTransform 1M': [sphere, 'sphere.flatTransform([1,0,0,0, 0,1,0,0, 0,0,1,0, 1,0,0,1])', true],
  'flatTransform overflow (throws)': [sphere, 'try { sphere.flatTransform([1e38,0,0,0, 0,1e38,0,0, 0,0,1e38,0, 0,0,0,1]); } catch (e) {}', true],
  'new Orienter 1M': [sphere, 'new Orienter({ meshes: [sphere] })', true],
  'new Orienter bad (throws)': ['', 'try { new Orienter({ meshes: [1] }); } catch (e) {}', true],
  'Orienter _searchOrientations sync 1M': [sphere + 'const o = new Orienter({ meshes: [sphere] });',
    'o._searchOrientations(30000, null)', true],
  'Orienter _searchOrientations background, callback throws': [box + 'const o = new Orienter({ meshes: [box] });',
    'o._searchOrientations(100, null, () => { throw new Error("callback"); }); o._searchOrientations(30000, null, () => true)', false],
  'Orienter getters': [box + 'const o = new Orienter({ meshes: [box] }); o._searchOrientations(200, null);',
    'o.bestCandidate(); o.bestOrientation(); o.bestString(); o.getSearchStats()', true],
  'new SliceOrienter 1M': [sphere, 'new SliceOrienter({ gaggle: [sphere] })', true],
  'new SliceOrienter FIFO configuration': [box, `try { new SliceOrienter({ gaggle: [box], configuration: ${J(file('fifo'))} }); } catch (e) {}`, true],
  'new SliceOrienter bad (throws)': ['', 'try { new SliceOrienter(1); } catch (e) {}', true],
  'SliceOrienter _searchOrientations sync': [box + 'const o = new SliceOrienter({ gaggle: [box] });',
    'o._searchOrientations(30000, null)', true],
  'SliceOrienter _searchOrientations background': [box + 'const o = new SliceOrienter({ gaggle: [box] });',
    'o._searchOrientations(30000, null, () => true)', false],
  'SliceOrienter getters': [box + 'const o = new SliceOrienter({ gaggle: [box] }); o._searchOrientations(200, null);',
    'o.getBestCandidate(); o.getStats(); SliceOrienter.getBasicConfiguration({ layerHeight: 0.2 })', true],
  'getMetaData 200k soup': ['const p = new NodeToolpather();', `p.getMetaData(${J(file('soup.stl'))}, '')`, true],
  'getMetaData missing (throws)': ['const p = new NodeToolpather();', `try { p.getMetaData(${J(file('none.stl'))}, ''); } catch (e) {}`, true],
  'runVantoliKolv, progress throws': ['', `new NodeToolpather().runVantoliKolv(${J(file('sphere.stl'))}, ${J(file('out'))} + Math.random(), () => { throw new Error('progress'); }, '{"layerHeight": 0.01}')`, false],
  'runVantoliKolv, to stdout': ['', `new NodeToolpather().runVantoliKolv(${J(file('sphere.stl'))}, ${J(file('out'))} + Math.random(), undefined, '{"layerHeight": 0.01}')`, false],
  'runVantoliKolv, promise settles': ['', `new NodeToolpather().runVantoliKolv(${J(file('cube.stl'))}, ${J(file('out'))} + Math.random(), () => {}).sliceCompletionPromise.then(() => { throw new Error('settled'); })`, false],
  'createBasicSlice 1M': ['', `new NodeToolpather().createBasicSlice(${J(file('sphere.stl'))}, '{"layerHeight": 0.01}').chunkStackPromise.then(() => { throw new Error('settled'); })`, false],
  'createFilledSlice, cancel': ['', `const j = new NodeToolpather().createFilledSlice(${J(file('sphere.stl'))}, ''); j.chunkStackPromise.catch(() => {}); setTimeout(j.cancelFunc, 1)`, false],
  'getAllChunks/getRegion big stack': [
    `const sleep = new Int32Array(new SharedArrayBuffer(4)); let stack = null;
     new NodeToolpather().createBasicSlice(${J(file('sphere.stl'))}, '{"layerHeight": 0.05}').chunkStackPromise.then((s) => { stack = s; });
     const until = Date.now() + 60000;`,
    'if (stack) { for (const c of stack.getAllChunks()) { c.getRegion(); c.getPosition(); } }', 'poll'],
  'finalizers of dropped meshes': [sphere, 'for (let i = 0; i < 20; ++i) { const m = new NodeMesh(); m.loadFromSTLFile(' + J(file('soup.stl')) + '); }', true],
};

const printer = {
  'setLog': ['const { setLog } = mod;', `setLog(${J(file('log'))} + Math.random())`, true],
  'setLog FIFO': ['const { setLog } = mod;', `try { setLog(${J(file('fifo'))}); } catch (e) {}`, true],
  'PrinterInfo info big JSON': ['const big = { a: Array.from({ length: 2000000 }, (_, i) => i) }; const info = new mod.PrinterInfo();',
    'info.info = big; info.info', true],
  'PrinterInfo cyclic (throws)': ['const c = {}; c.c = c; const info = new mod.PrinterInfo();', 'try { info.info = c; } catch (e) {}', true],
  'QuilthawError': ['', 'new mod.QuilthawError(1); mod.QuilthawError.Error', true],
  'error classes': ['', 'new mod.DisconnectedError(); new mod.AuthRejectedError()', true],
  'findPrinters, callback throws': ['const f = new mod.PrinterFinder();', 'f.findPrinters(() => { throw new Error("found"); })', false],
  'findByIp settles': ['const f = new mod.PrinterFinder();', 'f.findByIp("127.0.0.1").then(() => { throw new Error("settled"); }, () => { throw new Error("settled"); })', false],
  'connectPrinter settles': ['const f = new mod.PrinterFinder(); const i = new mod.PrinterInfo(); i.connType = "usb"; i.address = SIM;',
    'f.connectPrinter(i).then(([p]) => p.then((pr) => { pr.Ping().then(() => { throw new Error("pinged"); }); }))', false],
  'Printer MachineQueryCommand big JSON': [
    'let pr = null; const f = new mod.PrinterFinder(); const i = new mod.PrinterInfo(); i.connType = "usb"; i.address = SIM;' +
    'f.connectPrinter(i).then(([p]) => p).then((x) => { pr = x; }); const big = Array.from({ length: 2000000 }, (_, i) => i);',
    'if (pr) pr.MachineQueryCommand("f", big).catch(() => {})', 'poll'],
  'Printer Put, progress throws': [
    `const f = new mod.PrinterFinder(); const i = new mod.PrinterInfo(); i.connType = "usb"; i.address = SIM;
     require('node:fs').writeFileSync(${J(file('put'))}, Buffer.alloc(50 << 20));`,
    `f.connectPrinter(i).then(([p]) => p).then((pr) => { pr.Put(1, ${J(file('put'))}, '/x', 4096, () => { throw new Error('progress'); }); pr.disconnectEvent.then(() => { throw new Error('gone'); }); })`, false],
};

function workerBody(module, [setup, call, repeat]) {
  const head = module === 'slicer'
    ? `const mod = require(${J(addonPath)}); const { getVersion, NodeMesh, Orienter, SliceOrienter, NodeToolpather } = mod;`
    : `const mod = require(${J(printerPath)});`;
  let loop;
  if (repeat === true) loop = `const until = Date.now() + 60000; while (Date.now() < until) { ${call}; }`;
  else if (repeat === 'poll') loop = `const t = setInterval(() => { ${call}; }, 1);`;
  else loop = `${call}; setInterval(() => {}, 1000);`;
  return `
    const { parentPort } = require('node:worker_threads');
    const SIM = process.env.SIM_ADDRESS;
    ${head}
    ${setup}
    parentPort.postMessage('calling');
    ${loop}`;
}

const endings = {
  terminate: `w.terminate().then((code) => console.log('terminated', code));`,
  exit: `process.exit(0);`,
  'loop ends': `w.unref();`,
};

function mainScript(body, end, delay) {
  return `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${J(body)}, { eval: true });
    w.on('error', (e) => console.log('error', e && e.message));
    w.once('message', () => setTimeout(() => { console.log('ENDING', Date.now()); ${endings[end]} }, ${delay}));`;
}

function run(source, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', source], { env: { ...process.env, ...env } });
    let stdout = '', stderr = '';
    let traced = false;
    child.stdout.on('data', (d) => {
      stdout += d;
      // With TEARDOWN_BACKTRACE set, a process still there 4 s after its ending shows its threads.
      if (!traced && process.env.TEARDOWN_BACKTRACE && stdout.includes('ENDING')) {
        traced = true;
        setTimeout(() => {
          if (child.exitCode !== null || child.signalCode !== null) return;
          const bt = require('node:child_process').spawnSync('gdb',
            ['-p', String(child.pid), '-batch', '-ex', 'thread apply all bt 16'], { encoding: 'utf8' });
          fs.writeFileSync(process.env.TEARDOWN_BACKTRACE + '.' + child.pid, bt.stdout);
        }, 4000);
      }
    });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000 + 120000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ended: Date.now() });
    });
  });
}

function outcome(r) {
  const m = /ENDING (\d+)/.exec(r.stdout);
  const took = m ? r.ended - Number(m[1]) : NaN;
  let what;
  if (r.signal === 'SIGKILL' && !m) what = 'hang (before the ending)';
  else if (r.signal === 'SIGKILL') what = 'hang';
  else if (r.signal) what = `signal ${r.signal}`;
  else if (r.status === 134) what = 'abort';
  else if (r.status !== 0) what = `status ${r.status}`;
  else if (!m) what = 'ended before the ending';
  else what = took > 5000 ? 'slow' : 'ok';
  const notes = [];
  const errs = r.stdout.split('\n').filter((l) => l.startsWith('error ')).map((l) => l.slice(6));
  if (errs.length) notes.push(`worker error: ${[...new Set(errs)].join('; ').slice(0, 60)}`);
  const fatal = r.stderr.split('\n').find((l) => /terminate called|FATAL|Assertion|Segmentation|abort/i.test(l));
  if (fatal) notes.push(fatal.trim().slice(0, 100));
  return { what, took, notes };
}

async function main() {
  let simAddress = '';
  let sim = null;
  if (!filter || Object.keys(printer).some((n) => filter.test(n))) {
    const { Sim } = require(path.join(root, 'tressolin', 'node', 'tests', 'sim.js'));
    sim = await Sim.start(null);
    simAddress = sim.address;
  }
  const env = {
    SIM_ADDRESS: simAddress,
    PAVLET_CONTROL: path.join(root, 'tressolin', 'node', 'tests', 'fixtures', 'two_printers.json'),
  };
  const cases = [];
  for (const [module, table] of [['slicer', slicer], ['printer', printer]]) {
    for (const [name, row] of Object.entries(table)) {
      if (filter && !filter.test(name)) continue;
      for (const end of Object.keys(endings)) {
        for (const delay of delays) cases.push({ module, name, end, delay, row });
      }
    }
  }
  const results = new Array(cases.length);
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async () => {
    while (next < cases.length) {
      const i = next++;
      const c = cases[i];
      const r = await run(mainScript(workerBody(c.module, c.row), c.end, c.delay), env);
      results[i] = outcome(r);
      const o = results[i];
      console.log(`${c.module.padEnd(7)} | ${c.name.padEnd(56)} | ${c.end.padEnd(9)} | ${String(c.delay).padStart(5)} ms | ` +
        `${o.what.padEnd(5)} | ${Number.isNaN(o.took) ? '-' : o.took + ' ms'}${o.notes.length ? ' | ' + o.notes.join(' | ') : ''}`);
    }
  }));
  if (sim) sim.stop();
}

main();
