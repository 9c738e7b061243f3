'use strict';
// The main thread's own calls in a process "exit" listener, as an application that saves its work
// when it exits makes them: nothing waits for that thread, so they run to their end however long
// they take, whether the process exits by process.exit() or because its loop ends.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, sphereTriangles, writeSoup, writeStl, tempDir } = require('./support');

// `side` x `side` separate facets as a flat triangle buffer.
const soupBuffer = (side) => `
  const soup = new Float64Array(9 * ${side} * ${side});
  for (let i = 0; i < ${side} * ${side}; ++i) {
    const x = i % ${side}, y = Math.floor(i / ${side});
    soup.set([x, y, 0, x + 0.5, y, 0, x, y + 0.5, 0.25], 9 * i);
  }`;

test('calls made in the main thread\'s "exit" listener run to their end', async (t) => {
  const dir = tempDir(t);
  const soupFile = path.join(dir, 'soup.stl');
  writeSoup(soupFile, 200000);
  // A closed sphere of 2 x 1000 x 500 = a million facets: one shell, which the mesh takes whole.
  const sphereFile = path.join(dir, 'sphere.stl');
  writeStl(sphereFile, sphereTriangles(501, 1000, 50));
  // [set-up before the exit, the listener's call, what it must print]. Each call takes well over
  // the 50 ms at which a worker's call looks whether its environment goes.
  const calls = {
    'loadFlatTriangleBuffer of 490,000 facets': [soupBuffer(700),
      'const m = new NodeMesh(); m.loadFlatTriangleBuffer(soup); console.log(m.dumpFlatFaces().length);',
      String(3 * 490000)],
    'dumpFlatVertices of 3,000,000 vertices': [
      `${soupBuffer(500)} const m = new NodeMesh(); for (let k = 0; k < 4; ++k) m.loadFlatTriangleBuffer(soup);`,
      'console.log(m.dumpFlatVertices().length);', String(9 * 1000000)],
    'loadFromSTLFile of a million facets': ['const m = new NodeMesh();',
      `m.loadFromSTLFile(${JSON.stringify(sphereFile)}); console.log(m.dumpFlatFaces().length);`,
      String(3 * 1000000)],
    'getMetaData of 200,000 facets': ['const p = new NodeToolpather();',
      `console.log(p.getMetaData(${JSON.stringify(soupFile)}, '').triangles);`, '200000'],
  };
  const endings = { 'process.exit()': 'process.exit(0);', 'the loop ends': '' };
  for (const [name, [setup, call, expected]] of Object.entries(calls)) {
    for (const [endName, end] of Object.entries(endings)) {
      await t.test(`${name}, ${endName}`, () => {
        const source = `
          const { NodeMesh, NodeToolpather } = require(${JSON.stringify(addonPath)});
          ${setup}
          process.on('exit', () => {
            try { ${call} } catch (e) { console.log('threw', String(e)); }
          });
          setTimeout(() => { ${end} }, 10);`;
        const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 120000 });
        assert.strictEqual(r.signal, null, r.stderr);
        assert.strictEqual(r.status, 0, r.stderr);
        assert.strictEqual(r.stdout.trim(), expected);
      });
    }
  }
});
