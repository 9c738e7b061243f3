'use strict';
// A worker busy in a synchronous call of the addon when it is terminated, when the process exits,
// or when the main thread's loop simply ends: the call stops, and the process ends as usual.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  addonPath, boxTriangles, sphereTriangles, writeStl, writeSoup, writeAsciiSoup, tempDir,
  underAddressSanitizer, endingOfWorkers,
} = require('./support');

// The three endings, seen from the main thread once the worker has said it is in its calls.
const endings = {
  terminate: `w.terminate().then((code) => console.log('terminated', code));`,
  exit: `process.exit(0);`,
  // The worker was all that kept the loop alive.
  'loop ends': `w.unref();`,
};

// A script whose worker runs `setup`, says so, then makes `call` over and over (each call long
// enough that the ending nearly always finds the worker inside one) for at most a minute. The
// main thread waits `delay` ms after the word, prints the time and ends it the chosen way.
function script(setup, call, end, delay = 300) {
  const body = `
    const { parentPort } = require('node:worker_threads');
    const { NodeMesh, Orienter, SliceOrienter, NodeToolpather } = require(${JSON.stringify(addonPath)});
    ${setup}
    parentPort.postMessage('calling');
    const until = Date.now() + 60000;
    while (Date.now() < until) { ${call}; }`;
  return `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(body)}, { eval: true });
    w.on('error', (e) => console.log('error', e && e.message));
    w.once('message', () => setTimeout(() => { console.log(Date.now()); ${endings[end]} }, ${delay}));`;
}

function endsCleanly(source, bound, timeout = 120000) {
  const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout });
  const ended = Date.now();
  // SIGTERM: still running at the bound; SIGABRT: a native exception left a callback.
  assert.strictEqual(r.signal, null, `${r.signal}; ${r.stderr}`);
  assert.strictEqual(r.status, 0, `status ${r.status}; ${r.stderr}`);
  const lines = r.stdout.trim().split('\n');
  assert.match(lines[0], /^\d+$/, r.stdout);
  assert.deepStrictEqual(lines.slice(1), source.includes('w.terminate()') ? ['terminated 1'] : []);
  const took = ended - Number(lines[0]);
  assert.ok(took < bound, `${took} ms after the ending`);
  return took;
}

test('ending a worker inside a synchronous call ends it cleanly, whatever the call', async (t) => {
  const dir = tempDir(t);
  const soup = path.join(dir, 'soup.stl');
  writeSoup(soup, 200000);
  // A closed sphere of a million facets: simplifying it for a search takes some 40 s.
  const sphere = path.join(dir, 'sphere.stl');
  writeStl(sphere, sphereTriangles(501, 1000, 50));
  const sphereMesh = `const sphere = new NodeMesh(); sphere.loadFromSTLFile(${JSON.stringify(sphere)});`;
  const triangles = `
    const side = 500, soup = new Float64Array(9 * side * side);
    for (let i = 0; i < side * side; ++i) {
      const x = i % side, y = Math.floor(i / side);
      soup.set([x, y, 0, x + 0.5, y, 0, x, y + 0.5, 0.25], 9 * i);
    }`;
  const box = `
    const box = new NodeMesh();
    box.loadFlatTriangleBuffer(${JSON.stringify(boxTriangles(0, 0, 0, 30, 10, 2))});`;
  const calls = {
    loadFromSTLFile: ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(soup)})`],
    loadFlatTriangleBuffer: [triangles, 'new NodeMesh().loadFlatTriangleBuffer(soup)'],
    dumpFlatVertices: [`${triangles} const m = new NodeMesh(); for (let k = 0; k < 4; ++k) m.loadFlatTriangleBuffer(soup);`,
      'm.dumpFlatVertices()'],
    dumpFlatFaces: [`${triangles} const m = new NodeMesh(); for (let k = 0; k < 4; ++k) m.loadFlatTriangleBuffer(soup);`,
      'm.dumpFlatFaces()'],
    getMetaData: ['const p = new NodeToolpather();', `p.getMetaData(${JSON.stringify(soup)}, '')`],
    'new Orienter of a million facets': [sphereMesh, 'new Orienter({ meshes: [sphere] })'],
    'new SliceOrienter of a million facets': [sphereMesh, 'new SliceOrienter({ gaggle: [sphere] })'],
    'Orienter _searchOrientations': [`${box} const o = new Orienter({ meshes: [box] });`,
      'o._searchOrientations(30000, null)'],
    'SliceOrienter _searchOrientations': [`${box} const o = new SliceOrienter({ gaggle: [box] });`,
      'o._searchOrientations(30000, null)'],
  };
  for (const [name, [setup, call]] of Object.entries(calls)) {
    for (const end of Object.keys(endings)) {
      await t.test(`${name}, ${end}`, () => endsCleanly(script(setup, call, end), 10000));
    }
  }
});

// A million separate facets as ASCII text: its load held the worker for some 40 s and the
// ending waited as long.
test('a worker loading a soup of a million facets ends within seconds of its ending', async (t) => {
  const dir = tempDir(t);
  const soup = path.join(dir, 'soup.stl');
  writeAsciiSoup(soup, 1000000);
  const setup = 'const m = new NodeMesh();';
  const call = `m.loadFromSTLFile(${JSON.stringify(soup)})`;
  for (const end of ['terminate', 'exit']) {
    await t.test(end, () => {
      const took = endsCleanly(script(setup, call, end, 2000), 15000, 180000);
      t.diagnostic(`${end}: ${took} ms`);
    });
  }
});

// Twelve workers loading a closed binary sphere of a million facets, ended by process.exit() half a
// second after the last has finished its first load. Node.js ends them one after the other, each
// freeing the meshes it holds, so how long that takes depends as much on the machine as on the
// addon: each ending is bounded by a multiple of the ending of twelve workers that hold the same
// mesh and make no call, measured just before on the same machine (the floor). With the main
// thread's addon every load stops at once, and the ending is below the floor; without it, a worker
// is stopped only when its turn comes, up to 50 ms later, and then frees what its load had built:
// 2-4 times the floor, idle or loaded (bench/nodekolv/ending_floor_bench.js). Workers that
// finished their loads first took 5.6-8 times the floor, and a new mesh for each load 5-18 times.
// AddressSanitizer (preloaded into Node.js) makes the loads' work some three times as slow, and
// the floor's frees hardly slower, as it only quarantines what is freed: the factors double there.
// A busy machine stretches an ending more than its floor (without the addon 3-7 times the floor
// were measured on 15 cores, the builds before this bound among them), while a fault holds every
// try above it: the case passes when one of three tries ends within the bound.
const endingFactor = { withAddon: 3, withoutAddon: 5 };
const endingSlowdown = underAddressSanitizer ? 2 : 1;
const endingWorkers = 12;
const endingTries = 3;

// Milliseconds from process.exit() to the end of a process whose twelve workers run `body`: it
// has `sphere` and `NodeMesh`, and posts a message once its first load is done.
function endingOfTwelve(body, sphere, mainLoads) {
  const { child, ms } = endingOfWorkers(addonPath, body, sphere, mainLoads, endingWorkers);
  assert.strictEqual(child.signal, null, `${child.signal}; ${child.stderr}`);
  assert.strictEqual(child.status, 0, `status ${child.status}; ${child.stderr}`);
  return ms;
}

// Each case: with and without the main thread's addon (without it the host ends the workers one
// after the other, each stopped only when its turn comes; with it every load stops at once).
async function endsWithinTheFloor(t, body) {
  const dir = tempDir(t);
  const sphere = path.join(dir, 'sphere.stl');
  writeStl(sphere, sphereTriangles(501, 1000, 50));
  const holding = 'const m = new NodeMesh(); m.loadFromSTLFile(sphere); parentPort.postMessage(0); for (;;) {}';
  for (const mainLoads of [true, false]) {
    await t.test(`main thread ${mainLoads ? 'with' : 'without'} the addon`, () => {
      const factor = endingSlowdown * (mainLoads ? endingFactor.withAddon : endingFactor.withoutAddon);
      const tries = [];
      for (let i = 0; i < endingTries; ++i) {
        const floor = endingOfTwelve(holding, sphere, mainLoads);
        const took = endingOfTwelve(body, sphere, mainLoads);
        t.diagnostic(`${took} ms; holding without a call: ${floor} ms`);
        tries.push(`${took} ms after process.exit(), against ${floor} ms without a call`);
        if (took < factor * floor) return;
      }
      assert.fail(tries.join('; '));
    });
  }
}

// The read and join on a helper thread and the building on the worker's own looked at the stop
// only on the helper, which learns it from the worker's thread, so every worker finished its load,
// and process.exit() waited for them one after the other.
test('workers loading a big binary STL in a loop end soon after process.exit()', (t) => endsWithinTheFloor(t, `
  const m = new NodeMesh();
  m.loadFromSTLFile(sphere);
  parentPort.postMessage('loaded');
  for (;;) m.loadFromSTLFile(sphere);`));

// As an application writes it. The meshes it dropped waited for finalizers that run only when the
// loop turns, so every worker held all of them until its end and freed them then, and each load
// copied its shell into fresh memory, whole, before it could stop.
test('workers making a new NodeMesh for each load of a big binary STL end soon after process.exit()', (t) => endsWithinTheFloor(t, `
  new NodeMesh().loadFromSTLFile(sphere);
  parentPort.postMessage('loaded');
  for (;;) {
    const m = new NodeMesh();
    m.loadFromSTLFile(sphere);
  }`));
