// The slicer and orientation addon: a NodeMesh from a 1M-triangle buffer against the native mesh
// import of the same triangles (a binary STL of them, read by loadFromSTLFile) in the same run, and
// the JavaScript thread's longest stall while background search steps run.
// Usage: node bench/nodekolv/addon_bench.js <build/out> [triangles]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const triangles = Number(process.argv[3] || 1000000);
const { NodeMesh, Orienter } = require(path.join(outDir, 'nodekolv_addon.node'));
const { writeStl } = require('../../nodekolv/addon/tests/support');

// A wavy height field of rows x cols quads, two triangles each: every inner corner is shared by
// six triangles, as in a real mesh.
function gridBuffer(count) {
  const cols = 1000;
  const rows = Math.ceil(count / (2 * cols));
  const buffer = new Float64Array(rows * cols * 18);
  const z = (i, j) => Math.sin(i * 0.05) * Math.cos(j * 0.05);
  let k = 0;
  const put = (i, j) => { buffer[k++] = i * 0.5; buffer[k++] = j * 0.5; buffer[k++] = z(i, j); };
  for (let i = 0; i < rows; ++i) {
    for (let j = 0; j < cols; ++j) {
      put(i, j); put(i + 1, j); put(i + 1, j + 1);
      put(i, j); put(i + 1, j + 1); put(i, j + 1);
    }
  }
  return buffer;
}

function best(times, fn) {
  let fastest = Infinity;
  let result;
  for (let i = 0; i < times; ++i) {
    const t0 = process.hrtime.bigint();
    result = fn();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return [fastest, result];
}

// Reads of the best candidate and the statistics in a loop that yields to the event loop after
// each pair, while steps run on the pool: the longest read, and the longest and 99th-percentile gap
// between loop turns (which also holds garbage collection and the machine's scheduling).
async function stallWhileSearching(search) {
  const mesh = new NodeMesh();
  mesh.loadFlatTriangleBuffer(gridBuffer(20000));
  const orienter = new Orienter({ meshes: [mesh], seed: 1 });
  const reads = [];
  const gaps = [];
  let steps = 0;
  let searching = true;
  if (search) {
    orienter._searchOrientations(200, null, () => ++steps < 10 || (searching = false));
  } else {
    setTimeout(() => { searching = false; }, 2000);  // the same loop with no search, as a baseline
  }
  let last = process.hrtime.bigint();
  while (searching) {
    const t0 = process.hrtime.bigint();
    orienter.bestCandidate();
    orienter.getSearchStats();
    reads.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await new Promise((resolve) => setImmediate(resolve));
    const now = process.hrtime.bigint();
    gaps.push(Number(now - last) / 1e6);
    last = now;
  }
  reads.sort((a, b) => a - b);
  gaps.sort((a, b) => a - b);
  const p99 = (list) => list[Math.floor(list.length * 0.99)];
  return { steps, longestRead: reads[reads.length - 1], longestGap: gaps[gaps.length - 1], p99Gap: p99(gaps), turns: gaps.length };
}

async function main() {
  // First, before the big meshes of the import runs leave garbage to collect.
  for (const search of [true, false]) {
    const r = await stallWhileSearching(search);
    console.log(`${search ? `while ${r.steps} background steps with a 200 ms limit ran (each until the clock's second changes)` : 'with no search, 2 s'} ` +
      `(${r.turns} loop turns): longest read ${r.longestRead.toFixed(3)} ms; loop-turn gap p99 ` +
      `${r.p99Gap.toFixed(3)} ms, longest ${r.longestGap.toFixed(3)} ms`);
  }
  const buffer = gridBuffer(triangles);
  const n = buffer.length / 9;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nodekolv-bench-'));
  try {
    const file = path.join(dir, 'grid.stl');
    writeStl(file, buffer);
    const [tBuffer, faces] = best(3, () => { const m = new NodeMesh(); m.loadFlatTriangleBuffer(buffer); return m.numFaces(); });
    const plain = Array.from(buffer);
    const [tArray] = best(3, () => { const m = new NodeMesh(); m.loadFlatTriangleBuffer(plain); return m.numFaces(); });
    const [tNative, nativeFaces] = best(3, () => { const m = new NodeMesh(); m.loadFromSTLFile(file); return m.numFaces(); });
    const rate = (t) => `${(n / t / 1e6).toFixed(2)}M triangles/s`;
    console.log(`${n} triangles (${faces} faces from the buffer, ${nativeFaces} from the native import)`);
    console.log(`loadFlatTriangleBuffer, Float64Array: ${tBuffer.toFixed(3)} s, ${rate(tBuffer)}`);
    console.log(`loadFlatTriangleBuffer, plain array:  ${tArray.toFixed(3)} s, ${rate(tArray)}`);
    console.log(`native import (loadFromSTLFile):      ${tNative.toFixed(3)} s, ${rate(tNative)}`);
    console.log(`ratio buffer / native: ${(tBuffer / tNative).toFixed(2)}x (plain array ${(tArray / tNative).toFixed(2)}x)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
