// How long process.exit() takes while workers load meshes: N workers (12 by default) each load the
// same model over and over with a synchronous call of the addon; once every worker has finished one load, the main thread waits a little and calls process.exit().
// The figure is from that call to the child process's end. Models: a closed binary STL sphere of
// a million facets (loadFromSTLFile), a project holding that sphere (getMetaData), the sphere as a
// flat triangle buffer (loadFlatTriangleBuffer of one shared Float64Array), and a sphere of
// 200,000 facets as ASCII STL and as OBJ (loadFromSTLFile); each with and without the main thread
// having loaded the addon; and, for what ending the workers costs besides, workers that hold the
// sphere and run plain JavaScript; the binary STL as well with a new NodeMesh for each load, as an
// application writes it. Each case runs in a child process of its own, bounded at 180 s, in
// `rounds` rounds; given several build/out folders (old and new), each round runs them one after
// the other, so that the machine's load falls on all alike. The length of one load, alone, comes
// first, with its CPU time and the peak resident set of its process (also of the sphere followed
// by a tiny second shell, a tetrahedron apart, in the same file, and of a million facets apart);
// then the binary STL loaded in a loop on the main thread: 32 times into one mesh, also with the
// second shell, and 8 times into a new mesh each, with the CPU time of each load and what the
// process holds after the 8th and the 32nd load (and the most it held from the 8th to the 32nd).
// Usage: node bench/nodekolv/load_exit_bench.js <build/out>[,<other build/out>...] [rounds] [workers]
//        [models: a word of their names, e.g. "STL"] [parts: alone,loops,exits]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');

const outDirs = (process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out')).split(',').map((d) => path.resolve(d));
const rounds = Number(process.argv[3] || 3);
const workers = Number(process.argv[4] || 12);
const only = process.argv[5] || '';
// Which parts run: "alone" (one load), "loops" (loads in a row), "exits" (the workers' endings).
const parts = (process.argv[6] || 'alone,loops,exits').split(',');
const { sphereTriangles, writeStl, writeSoup } = require('../../nodekolv/addon/tests/support');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'load-exit-bench-'));

const big = sphereTriangles(501, 1000, 50); // 1,000,000 facets
const small = sphereTriangles(201, 500, 50); // 200,000 facets
const sphere = path.join(dir, 'sphere.stl');
writeStl(sphere, big);
// The sphere, then a tetrahedron of 1 mm legs 150 mm beside it: a file of two shells.
const withSecond = path.join(dir, 'sphere-and-tetrahedron.stl');
{
  const p = [[200, 0, 0], [201, 0, 0], [200, 1, 0], [200, 0, 1]];
  writeStl(withSecond, big, [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]].flatMap((f) => f.flatMap((k) => p[k])));
}
// A million facets that share no corner: a million shells, split out of the one the reader builds.
const soupFile = path.join(dir, 'apart.stl');
writeSoup(soupFile, 1000000);
const buffer = path.join(dir, 'sphere.f64');
fs.writeFileSync(buffer, new Float64Array(big));

// A project of one instance of the sphere: a zip of stored entries.
function writeProject(file, entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, data] of Object.entries(entries)) {
    const n = Buffer.from(name), crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += 30 + n.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  fs.writeFileSync(file, Buffer.concat([...locals, directory, end]));
}
const project = path.join(dir, 'sphere.thing');
writeProject(project, {
  'manifest.json': Buffer.from(JSON.stringify({
    namespace: 'http://spec.palvorin.example/ns/thing.0.2.0.0',
    objects: { 'sphere.stl': {} },
    instances: { instance1: { object: 'sphere.stl', material: 'unset', gaggle: 'default' } },
  })),
  'sphere.stl': fs.readFileSync(sphere),
});

const ascii = path.join(dir, 'sphere-ascii.stl');
{
  const lines = ['solid sphere'];
  for (let i = 0; i < small.length; i += 9) {
    lines.push('facet normal 0 0 0', 'outer loop');
    for (let k = 0; k < 9; k += 3) lines.push(`vertex ${small[i + k]} ${small[i + k + 1]} ${small[i + k + 2]}`);
    lines.push('endloop', 'endfacet');
  }
  lines.push('endsolid sphere', '');
  fs.writeFileSync(ascii, lines.join('\n'));
}
const obj = path.join(dir, 'sphere.obj');
{
  const index = new Map(), vertices = [], faces = [];
  for (let i = 0; i < small.length; i += 3) {
    const key = `${small[i]} ${small[i + 1]} ${small[i + 2]}`;
    if (!index.has(key)) {
      index.set(key, index.size + 1);
      vertices.push(`v ${key}`);
    }
    if (i % 9 === 6) faces.push(`f ${[i - 6, i - 3, i].map((c) => index.get(`${small[c]} ${small[c + 1]} ${small[c + 2]}`)).join(' ')}`);
  }
  fs.writeFileSync(obj, [...vertices, ...faces, ''].join('\n'));
}

// name: [setup, call] inside a worker (or, for the length of one load, the main thread).
const allCases = {
  'binary STL, 1M facets': ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(sphere)})`],
  // As an application writes it: every mesh dropped, for the collector to take.
  'binary STL, 1M facets, a new NodeMesh for each load': ['', `new NodeMesh().loadFromSTLFile(${JSON.stringify(sphere)})`],
  'project, 1M facets (getMetaData)': ['const p = new NodeToolpather();', `p.getMetaData(${JSON.stringify(project)}, '')`],
  'flat buffer, 1M facets': ['', 'new NodeMesh().loadFlatTriangleBuffer(soup)'],
  'ASCII STL, 200k facets': ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(ascii)})`],
  'OBJ, 200k facets': ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(obj)})`],
  // No call of the addon at the end: what the end of the workers costs besides stopping loads.
  'holding the 1M-facet sphere, no call': [
    `const m = new NodeMesh(); m.loadFromSTLFile(${JSON.stringify(sphere)});`, '{}'],
};
const cases = Object.fromEntries(Object.entries(allCases).filter(([name]) => name.includes(only)));
// Loaded alone and in a loop on the main thread only: what the file's second shell costs.
const secondShell = ['binary STL, 1M facets and a tiny second shell',
  ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(withSecond)})`]];
// Loaded alone only: a file of many shells.
const soupAlone = ['binary STL soup, 1M facets apart', ['const m = new NodeMesh();', `m.loadFromSTLFile(${JSON.stringify(soupFile)})`]];

function prelude(addon) {
  return `const { NodeMesh, NodeToolpather } = require(${JSON.stringify(path.join(addon, 'nodekolv_addon.node'))});`;
}

function child(script) {
  return spawnSync(process.execPath, ['-e', script],
    { encoding: 'utf8', timeout: 180000, env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
}

// The flat buffer, read only where the call uses it: what a child holds is then the addon's.
function soupFor(call) {
  return call.includes('(soup)') ? `
    const shared = new SharedArrayBuffer(require('node:fs').statSync(${JSON.stringify(buffer)}).size);
    require('node:fs').readSync(require('node:fs').openSync(${JSON.stringify(buffer)}), new Uint8Array(shared));
    const soup = new Float64Array(shared);` : '';
}

function oneLoad(addon, [setup, call]) {
  const r = child(`
    ${prelude(addon)}
    ${soupFor(call)}
    ${setup}
    const t = process.hrtime.bigint(), c = process.cpuUsage();
    ${call};
    const ms = Number(process.hrtime.bigint() - t) / 1e6, used = process.cpuUsage(c);
    const status = require('node:fs').readFileSync('/proc/self/status', 'utf8');
    console.log(JSON.stringify({ ms, cpu: (used.user + used.system) / 1e3,
      peak: Number(status.match(/VmHWM:\\s+(\\d+) kB/)[1]) * 1024 }));`);
  if (r.status !== 0) return `failed: ${r.stderr.trim().split('\n').slice(-3).join(' ')}`;
  const { ms, cpu, peak } = JSON.parse(r.stdout);
  return `${Math.round(ms)} ms (CPU ${Math.round(cpu)} ms), peak ${Math.round(peak / 1e6)} MB resident`;
}

// Milliseconds of each of `count` loads in a row on the main thread, in a child of its own, and
// of the process's CPU time in each (user and system, its helper threads' too; and the system's
// part alone: the kernel's page faults and the pages it clears), and the bytes
// resident after each (and of those, the bytes in transparent huge pages).
function loadsInARow(addon, [setup, call], count) {
  const r = child(`
    ${prelude(addon)}
    ${soupFor(call)}
    ${setup}
    const times = [], cpu = [], system = [], rss = [], huge = [];
    for (let i = 0; i < ${count}; ++i) {
      const t = process.hrtime.bigint(), c = process.cpuUsage();
      ${call};
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      const used = process.cpuUsage(c);
      cpu.push((used.user + used.system) / 1e3);
      system.push(used.system / 1e3);
      const rollup = require('node:fs').readFileSync('/proc/self/smaps_rollup', 'utf8');
      huge.push(Number((rollup.match(/AnonHugePages:\\s+(\\d+) kB/) || [0, 0])[1]) * 1024);
      rss.push(process.memoryUsage().rss);
    }
    console.log(JSON.stringify({ times, cpu, system, rss, huge }));`);
  return r.status === 0 ? JSON.parse(r.stdout) : null;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function exitTime(addon, [setup, call], mainLoads) {
  const body = `
    const { parentPort, workerData } = require('node:worker_threads');
    ${prelude(addon)}
    const soup = new Float64Array(workerData);
    ${setup}
    ${call};
    parentPort.postMessage('loaded');
    for (;;) ${call};`;
  const script = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    ${mainLoads ? prelude(addon) : ''}
    const shared = new SharedArrayBuffer(fs.statSync(${JSON.stringify(buffer)}).size);
    fs.readSync(fs.openSync(${JSON.stringify(buffer)}), new Uint8Array(shared));
    let loaded = 0;
    for (let i = 0; i < ${workers}; ++i) {
      const w = new Worker(${JSON.stringify(body)}, { eval: true, workerData: shared });
      w.on('error', () => {});
      w.once('message', () => {
        if (++loaded < ${workers}) return;
        setTimeout(() => { console.log(Date.now()); process.exit(0); }, 300 + Math.random() * 700);
      });
    }`;
  const r = child(script);
  const ended = Date.now();
  const at = Number((r.stdout || '').trim().split('\n')[0]);
  if (r.signal !== null) return `>180 s`;
  if (Number.isNaN(at)) return `failed: ${(r.stderr || '').trim().split('\n').slice(-3).join(' ')}`;
  return ((ended - at) / 1000).toFixed(2);
}

console.log(`${new Date().toISOString()}, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}; ${workers} workers, ${rounds} rounds`);
for (const [name, c] of [...Object.entries(cases), secondShell, soupAlone]) {
  if (c[1] === '{}' || !name.includes(only) || !parts.includes('alone')) continue;
  for (const addon of outDirs) console.log(`${name}: one load on the main thread (${addon}): ${oneLoad(addon, c)}`);
}
// A load in a loop, after the first (which takes fresh memory): the median of loads 2-8 in each
// round, the addons taking turns, and what the process holds after the 8th load and, into one
// mesh reused, after the 32nd.
const loops = {
  'binary STL, 1M facets': [allCases['binary STL, 1M facets'], 32],
  [secondShell[0]]: [secondShell[1], 32],
  'binary STL, 1M facets, a new NodeMesh for each load': [allCases['binary STL, 1M facets, a new NodeMesh for each load'], 8],
};
const mb = (bytes) => Math.round(bytes / 1e6);
for (const [name, [c, count]] of Object.entries(loops)) {
  if (!name.includes(only) || !parts.includes('loops')) continue;
  const figures = outDirs.map(() => []);
  const resident = outDirs.map(() => count === 8 ? [[]] : [[], [], []]);
  for (let k = 0; k < rounds; ++k) {
    outDirs.forEach((addon, i) => {
      const run = loadsInARow(addon, c, count);
      const of = (list) => Math.round(median(list.slice(1, 8)));
      figures[i].push(run ? `${of(run.times)} (CPU ${of(run.cpu)}, system ${of(run.system)})` : 'failed');
      resident[i].forEach((list, j) => {
        if (!run) list.push('failed');
        else if (j < 2) list.push(`${mb(run.rss[j === 0 ? 7 : 31])} (${mb(run.huge[j === 0 ? 7 : 31])} in huge pages)`);
        else list.push(`${mb(Math.max(...run.rss.slice(7)))}`);
      });
    });
  }
  outDirs.forEach((addon, i) => console.log(`${name}: a load in a loop, median of loads 2-8, of their CPU time and of its system part (${addon}): ` +
    `${figures[i].join(' / ')} ms; resident after 8: ${resident[i][0].join(' / ')} MB` +
    (count === 8 ? '' : `; after 32: ${resident[i][1].join(' / ')} MB; most from the 8th to the 32nd: ` +
      `${resident[i][2].join(' / ')} MB`)));
}
for (const [name, c] of Object.entries(cases)) {
  if (!parts.includes('exits')) break;
  for (const mainLoads of [false, true]) {
    const figures = outDirs.map(() => []);
    for (let k = 0; k < rounds; ++k) outDirs.forEach((addon, i) => figures[i].push(exitTime(addon, c, mainLoads)));
    outDirs.forEach((addon, i) => console.log(
      `${name}, main thread ${mainLoads ? 'loads' : 'without'} the addon (${addon}): ${figures[i].join(' / ')} s`));
  }
}
console.log(`load ${os.loadavg()[0].toFixed(1)} at the end`);
fs.rmSync(dir, { recursive: true, force: true });
