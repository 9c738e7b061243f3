'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, boxMesh: box, tempDir } = require('./support');

const { NodeMesh, SliceOrienter } = require(addonPath);

const candidateKeys = ['eulerAngles', 'scores', 'meshEstimate', 'localSliceEstimates', 'timesMs'];
const meshKeys = ['isManifold', 'isWatertight', 'volume', 'centerOfMass', 'surfaceArea', 'shellCenterOfMass',
  'platedRegionArea', 'platedHullArea', 'unsupportedAreas'];
const localKeys = ['limits', 'numUnsupported', 'volume', 'centerOfMass', 'platedRegionArea', 'platedHullArea', 'floorIslands'];
const statsKeys = ['timesMs', 'numIterations', 'numBacktracks', 'numRestarts', 'totalTimeMs', 'currTemp',
  'bridgingEnabled', 'supportEnabled', 'desiredFacesPerMesh', 'stabilityScoring', 'surfaceScoring'];

const config = { layerHeight: 0.5, doBridging: false };

test('the candidate and the statistics, with their keys in order', () => {
  // A tiny cube below the slicing threshold gets no slice estimate.
  const o = new SliceOrienter({
    configuration: config,
    gaggle: [box(0, 0, 0, 20, 10, 5), box(30, 0, 0, 0.5, 0.5, 0.5)],
    options: { minSurfaceAreaPerMesh: 10, desiredFacesPerMesh: 500 },
  });
  const c = o.getBestCandidate();
  assert.deepStrictEqual(Object.keys(c), candidateKeys);
  assert.deepStrictEqual(c.eulerAngles, [0, 0, 0]);
  assert.deepStrictEqual(Object.keys(c.scores), Object.keys(c.scores).sort());
  const m = c.meshEstimate;
  assert.deepStrictEqual(Object.keys(m), meshKeys);
  assert.strictEqual(m.isWatertight, true);
  assert.ok(Math.abs(m.volume - 1000) < 0.2, `${m.volume}`);
  assert.ok(Math.abs(m.platedRegionArea - 200) < 0.3, `${m.platedRegionArea}`);
  assert.deepStrictEqual(Object.keys(m.unsupportedAreas[0]), ['total', 'projected', 'unplated', 'bridgeable', 'limits']);
  assert.deepStrictEqual(Object.keys(m.unsupportedAreas[0].limits), ['x', 'y', 'z']);
  const [big, tiny] = c.localSliceEstimates;
  assert.deepStrictEqual(Object.keys(big), localKeys);
  assert.deepStrictEqual(big.limits.z, [0, 5]);
  assert.ok(Math.abs(big.volume - 1000) < 1e-6);
  assert.deepStrictEqual(Object.keys(big.floorIslands[0]), ['zLimits', 'islandArea', 'bridgeArea', 'toSupportArea', 'isPlated']);
  assert.strictEqual(big.floorIslands[0].isPlated, true);
  assert.deepStrictEqual(Object.keys(tiny), ['limits', 'numUnsupported']);
  assert.deepStrictEqual(tiny.limits, { x: [30, 30.5], y: [0, 0.5], z: [0, 0.5] });

  const s = o.getStats();
  assert.deepStrictEqual(Object.keys(s), statsKeys);
  assert.deepStrictEqual([s.numIterations, s.bridgingEnabled, s.supportEnabled, s.desiredFacesPerMesh, s.stabilityScoring],
    [0, false, true, 500, true]);
  for (const v of Object.values(s.timesMs)) assert.ok(Number.isInteger(v));
});

test('configuration from a path or an object gives the same problem', (t) => {
  const file = path.join(tempDir(t), 'config.json');
  fs.writeFileSync(file, `// comments are allowed\n${JSON.stringify(config)}`);
  const m = box(0, 0, 0, 20, 10, 5);
  const run = (configuration) => {
    const o = new SliceOrienter({ configuration, gaggle: [m], seed: 3 });
    const c = o._searchOrientations(-1, 4);
    return [c.eulerAngles, c.scores, o.getStats().bridgingEnabled];
  };
  assert.deepStrictEqual(run(file), run(config));
  assert.strictEqual(run(undefined)[2], true, 'no configuration: the defaults');
});

test('the schedule: the temperature read as an integer, cooling as a number, negatives or none mean no cooling', () => {
  const m = box(0, 0, 0, 10, 10, 10);
  const tempAfter = (options, iterations) => {
    const o = new SliceOrienter({ gaggle: [m], ...options });
    o._searchOrientations(-1, iterations);
    return o.getStats().currTemp;
  };
  const f = Math.fround;
  const cases = [
    ['no schedule: the largest float, never falling', {}, 3, 3.4028234663852886e38],
    ['temperature 100.5 is 100, cooling 0.9 stays 0.9', { initialTemp: 100.5, coolingFactor: 0.9 }, 2, f(100 * f(0.9))],
    ['a negative cooling factor is 1', { initialTemp: 7, coolingFactor: -2 }, 3, 7],
    ['a temperature of 0 stays 0', { initialTemp: 0, coolingFactor: 0.5 }, 1, 0],
  ];
  for (const [name, options, iterations, temp] of cases) {
    assert.strictEqual(tempAfter(options, iterations), temp, name);
  }
});

test('steps on the JavaScript thread and in the background', async () => {
  const o = new SliceOrienter({ gaggle: [box(0, 0, 0, 30, 10, 2)], configuration: config, initialTemp: 10, coolingFactor: 0.9 });
  const step = o._searchOrientations(null, 3);
  assert.deepStrictEqual(Object.keys(step), candidateKeys);
  assert.deepStrictEqual(step, o.getBestCandidate());
  assert.strictEqual(o.getStats().numIterations, 3);
  let calls = 0;
  await new Promise((resolve) => {
    const ret = o._searchOrientations(-1, 2, function cb(self) {
      assert.strictEqual(self, o);
      if (++calls < 3) return true;
      resolve();
      return false;
    });
    assert.strictEqual(ret, undefined);
  });
  assert.strictEqual(o.getStats().numIterations, 3 + 3 * 2);
  assert.throws(() => o._searchOrientations(), (e) => typeof e === 'string');
});

test('bad options are refused with a string', (t) => {
  const m = box(0, 0, 0, 10, 10, 10);
  const missing = path.join(tempDir(t), 'missing.json');
  for (const options of [undefined, 5, { gaggle: [m], configuration: { bogus: 1 } }, { gaggle: [m], configuration: missing },
    { gaggle: [] }]) {
    assert.throws(() => new SliceOrienter(options), (e) => typeof e === 'string', JSON.stringify(options));
  }
});

// A box whose faces are cut into an n x n grid: 8 n^2 triangles that the simplification reduces.
function gridPlate(sx, sy, sz, n) {
  const points = [];
  const index = new Map();
  const at = (i, j, k) => {
    const key = `${i},${j},${k}`;
    if (!index.has(key)) {
      index.set(key, points.length / 3);
      points.push(sx * i / n, sy * j / n, sz * k);
    }
    return index.get(key);
  };
  const faces = [];
  const quad = (a, b, c, d) => faces.push(a, b, c, a, c, d);
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < n; j++) {
      quad(at(i, j, 0), at(i, j + 1, 0), at(i + 1, j + 1, 0), at(i + 1, j, 0));
      quad(at(i, j, 1), at(i + 1, j, 1), at(i + 1, j + 1, 1), at(i, j + 1, 1));
    }
    quad(at(i, 0, 0), at(i + 1, 0, 0), at(i + 1, 0, 1), at(i, 0, 1));
    quad(at(n, i, 0), at(n, i + 1, 0), at(n, i + 1, 1), at(n, i, 1));
    quad(at(i + 1, n, 0), at(i, n, 0), at(i, n, 1), at(i + 1, n, 1));
    quad(at(0, i + 1, 0), at(0, i, 0), at(0, i, 1), at(0, i + 1, 1));
  }
  const mesh = new NodeMesh();
  mesh.loadFlatPointsAndFaces(points, faces);
  return mesh;
}

test('a thin plate of many faces orients, lying flat', () => {
  const plate = gridPlate(200, 200, 2, 40);
  const o = new SliceOrienter({ gaggle: [plate] });
  const c = o._searchOrientations(-1, 3);
  assert.ok(Math.abs(c.scores.platedArea - 40000) < 5, `${c.scores.platedArea}`);
  assert.strictEqual(c.scores.tipsOver, 0);
});

test('getBasicConfiguration: the five settings with their defaults', () => {
  const none = SliceOrienter.getBasicConfiguration();
  assert.deepStrictEqual(SliceOrienter.getBasicConfiguration({}), none);
  assert.deepStrictEqual([none.layerHeight, none.nozzleDiameter, none.doRaft, none.doBridging, none.doSupport],
    [1, 1, false, true, true]);
  const some = SliceOrienter.getBasicConfiguration({ layerHeight: 0.3, doSupport: false });
  assert.deepStrictEqual([some.layerHeight, some.nozzleDiameter, some.doSupport], [0.3, 1, false]);
});
