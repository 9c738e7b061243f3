'use strict';
// A worker busy in a synchronous call of the addon when it is terminated, when the process exits,
// or when the main thread's loop simply ends: the call stops, and the process ends as usual.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  addonPath, boxTriangles, sphereTriangles, writeStl, writeSoup, writeAsciiSoup, tempDir,
  underAddressSanitizer, countedEndingOfWorkers,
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

// Bounds that only a call that does not stop exceeds: the endings take well under a second on a
// loaded 16-core machine, and the calls that would not stop run 30 s (a search step's limit) to
// some 40 s (simplifying the sphere) or end the process with SIGABRT (a native exception leaving
// a callback).
const callBound = 20000;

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
      await t.test(`${name}, ${end}`, () => endsCleanly(script(setup, call, end), callBound));
    }
  }
});

// A million separate facets as ASCII text: its load held the worker for some 40 s and the
// ending waited as long. The ending still waits for the importer's own parse of the text, which
// cannot be stopped (5-6 s on a loaded 16-core machine, three times as long under
// AddressSanitizer): the bound is one that only a load left to run to its end exceeds.
test('a worker loading a soup of a million facets ends within seconds of its ending', async (t) => {
  const dir = tempDir(t);
  const soup = path.join(dir, 'soup.stl');
  writeAsciiSoup(soup, 1000000);
  const setup = 'const m = new NodeMesh();';
  const call = `m.loadFromSTLFile(${JSON.stringify(soup)})`;
  for (const end of ['terminate', 'exit']) {
    await t.test(end, () => {
      const took = endsCleanly(script(setup, call, end, 2000), underAddressSanitizer ? 90000 : 30000, 180000);
      t.diagnostic(`${end}: ${took} ms`);
    });
  }
});

// Twelve workers loading a closed binary sphere of a million facets in a loop, ended by
// process.exit() once each has finished three loads. What the ending waited for, counted instead of
// timed (how long it takes depends as much on the machine's speed, load and cores as on the addon;
// the times are in bench/nodekolv/ending_floor_bench.js and bench/README.md):
// - with the main thread's addon, its "exit" listener stops every load at once: no load that
//   began after process.exit() had started ends (one under way may still end, but a load sees
//   the stop within 50 ms of its start, and a load of the sphere takes hundreds of ms). Without
//   it, Node.js ends the workers one after the other, and those not yet ended go on loading,
//   as they should: only their meshes are counted there.
// - at no load does a worker hold more than two meshes' worth of native memory, the one just
//   loaded and the one before it (the collector runs after each load), whatever it loads into; so
//   a worker's end has at most that to free.
const endingWorkers = 12;
const loadsBeforeExit = 3;

// Each case: with and without the main thread's addon.
async function endsWithoutFinishingItsLoads(t, mesh, once) {
  const dir = tempDir(t);
  const sphere = path.join(dir, 'sphere.stl');
  writeStl(sphere, sphereTriangles(501, 1000, 50));
  for (const mainLoads of [true, false]) {
    await t.test(`main thread ${mainLoads ? 'with' : 'without'} the addon`, () => {
      const { child, loads } = countedEndingOfWorkers(addonPath, mesh, once, sphere, mainLoads,
        endingWorkers, loadsBeforeExit);
      assert.strictEqual(child.signal, null, `${child.signal}; ${child.stderr}`);
      assert.strictEqual(child.status, 0, `status ${child.status}; ${child.stderr}`);
      const begunAfter = loads.map((l) => l.filter((load) => load.began).length);
      const most = loads.map((l) => Math.max(...l.map((load) => load.meshes)));
      t.diagnostic(`loads finished by each worker: ${loads.map((l) => l.length).join(' ')}; ` +
        `of them begun after process.exit(): ${begunAfter.join(' ')}; most meshes held: ${most.join(' ')}`);
      for (const [i, l] of loads.entries()) {
        assert.ok(l.length >= loadsBeforeExit, `worker ${i} finished ${l.length} loads`);
        assert.ok(most[i] <= 2.5, `worker ${i} held ${most[i]} meshes: ${l.map((load) => load.meshes).join(' ')}`);
      }
      if (mainLoads) {
        assert.deepStrictEqual(begunAfter, loads.map(() => 0), 'loads begun after process.exit() that ended');
      }
    });
  }
}

// The read and join on a helper thread and the building on the worker's own looked at the stop
// only on the helper, which learns it from the worker's thread, so every worker finished its load,
// and the next ones, and process.exit() waited for them one after the other (4267e21).
test('workers loading a big binary STL in a loop end soon after process.exit()', (t) =>
  endsWithoutFinishingItsLoads(t, 'new NodeMesh()', true));

// As an application writes it. The meshes it dropped waited for finalizers that run only when the
// loop turns, so every worker held all of them until its end and freed them then (964d927).
test('workers making a new NodeMesh for each load of a big binary STL end soon after process.exit()', (t) =>
  endsWithoutFinishingItsLoads(t, 'new NodeMesh()', false));
