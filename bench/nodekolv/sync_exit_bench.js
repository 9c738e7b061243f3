// How long the end of a worker takes while it is inside a synchronous call of the addon: a worker
// loads an ASCII STL soup of a million separate facets with NodeMesh.loadFromSTLFile, and some
// time into the load the main thread terminates it (the figure: until terminate() settles) or
// calls process.exit() (until the child process ends). Each case runs in a child process of its
// own, bounded at 180 s; the load's own length is measured first.
// Usage: node bench/nodekolv/sync_exit_bench.js <build/out> [facets]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const facets = Number(process.argv[3] || 1000000);
const addon = path.join(outDir, 'nodekolv_addon.node');
const { writeAsciiSoup } = require('../../nodekolv/addon/tests/support');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sync-exit-bench-'));
const soup = path.join(dir, 'soup.stl');
writeAsciiSoup(soup, facets);

// The child prints "end <time>" at its end call, and "settled <time>" once terminate() settles.
function run(delay, end) {
  const body = `
    const { parentPort } = require('node:worker_threads');
    const m = new (require(${JSON.stringify(addon)}).NodeMesh)();
    parentPort.postMessage('loading');
    const t = Date.now();
    m.loadFromSTLFile(${JSON.stringify(soup)});
    parentPort.postMessage('loaded ' + (Date.now() - t));`;
  const ending = {
    none: '',
    terminate: `w.terminate().then(() => console.log('settled', Date.now()));`,
    exit: 'process.exit(0);',
  }[end];
  const script = `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(body)}, { eval: true });
    w.on('message', (m) => { if (m.startsWith('loaded')) console.log(m); });
    ${end === 'none' ? '' : `w.once('message', () => setTimeout(() => { console.log('end', Date.now()); ${ending} }, ${delay}));`}`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 180000 });
  const ended = Date.now();
  const lines = (r.stdout || '').trim().split('\n');
  const at = (word) => Number((lines.find((l) => l.startsWith(word + ' ')) || '').split(' ')[1]);
  if (end === 'none') return `${at('loaded')} ms`;
  const status = r.signal !== null ? `signal ${r.signal}` : `status ${r.status}`;
  const took = end === 'terminate' && !Number.isNaN(at('settled')) ? at('settled') - at('end') : ended - at('end');
  return `${took} ms (${status})`;
}

console.log(`${facets}-facet ASCII soup, the load alone: ${run(0, 'none')}`);
for (const delay of [500, 2000, 5000, 8000]) {
  for (const end of ['terminate', 'exit']) console.log(`${end} ${delay} ms into the load: ${run(delay, end)}`);
}
fs.rmSync(dir, { recursive: true, force: true });
