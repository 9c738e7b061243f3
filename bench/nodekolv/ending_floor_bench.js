// How the endings of sync_teardown.test.js's twelve loading workers compare with their floor:
// twelve workers that hold a closed binary sphere of a million facets and run plain JavaScript
// ("hold"), that load it over and over into one mesh each ("reuse"), or into a new NodeMesh for
// each load ("new"), ended by process.exit() half a second after the last has finished its first
// load, as the test does. For each addon and round it prints the three endings (ms, from that
// call to the process's end) and each loading one over the floor, the ratio the test bounds.
// Usage: node bench/nodekolv/ending_floor_bench.js <build/out>[,<other build/out>...] [rounds]
//        [with|without: the main thread's addon, default without]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sphereTriangles, writeStl, endingOfWorkers } = require('../../nodekolv/addon/tests/support');

const outDirs = (process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out')).split(',').map((d) => path.resolve(d));
const rounds = Number(process.argv[3] || 3);
const mainLoads = process.argv[4] === 'with';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ending-floor-bench-'));
const sphere = path.join(dir, 'sphere.stl');
writeStl(sphere, sphereTriangles(501, 1000, 50));

const bodies = {
  hold: 'const m = new NodeMesh(); m.loadFromSTLFile(sphere); parentPort.postMessage(0); for (;;) {}',
  reuse: 'const m = new NodeMesh(); m.loadFromSTLFile(sphere); parentPort.postMessage(0); for (;;) m.loadFromSTLFile(sphere);',
  new: 'new NodeMesh().loadFromSTLFile(sphere); parentPort.postMessage(0); for (;;) { const m = new NodeMesh(); m.loadFromSTLFile(sphere); }',
};

function ending(out, body) {
  const { child, ms } = endingOfWorkers(path.join(out, 'nodekolv_addon.node'), body, sphere, mainLoads, 12);
  return child.status === 0 ? ms : NaN;
}

console.log(`${new Date().toISOString()}, ${os.cpus().length} cores; main thread ${mainLoads ? 'with' : 'without'} the addon, ${rounds} rounds`);
for (let k = 0; k < rounds; ++k) {
  for (const out of outDirs) {
    const load = os.loadavg()[0].toFixed(1);
    const ms = Object.fromEntries(Object.entries(bodies).map(([name, body]) => [name, ending(out, body)]));
    console.log(`load ${load} ${out}: hold ${ms.hold} ms; reuse ${ms.reuse} ms (${(ms.reuse / ms.hold).toFixed(1)}x); ` +
      `new ${ms.new} ms (${(ms.new / ms.hold).toFixed(1)}x)`);
  }
}
fs.rmSync(dir, { recursive: true, force: true });
