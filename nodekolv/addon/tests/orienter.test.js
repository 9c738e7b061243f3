'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { addonPath, boxMesh: box } = require('./support');

const { NodeMesh, Orienter } = require(addonPath);

const candidateKeys = ['surfaceArea', 'isWatertight', 'platedArea', 'platedHullArea', 'plateTorque',
  'totalUnsupportedGroupArea', 'totalUnsupportedProjectedArea', 'totalUnsupportedUnplatedArea',
  'orientation', 'score', 'stabilityScoring', 'surfaceQualityScoring', 'maxSupportedAngleRads'];
const statsKeys = ['numIterations', 'numBacktracks', 'numRestarts', 'totalTimeMs', 'currTemp',
  'numMeshComponents', 'numMeshVertices', 'numMeshFaces', 'numSearchComponents', 'numSearchVertices',
  'numSearchFaces', 'simplifyTimeMs', 'buildCandidateTimeMs', 'evalCandidateTimeMs', 'evalStabilityTimeMs',
  'evalFacesTimeMs', 'evalEdgesTimeMs', 'evalVerticesTimeMs', 'evalFaceGroupsTimeMs', 'debugTimers'];

test('before any search: the candidate at no rotation, objects with their key orders', () => {
  const o = new Orienter({ meshes: [box(0, 0, 0, 10, 20, 5), box(30, 0, 0, 5, 5, 5)] });
  const c = o.bestCandidate();
  assert.deepStrictEqual(Object.keys(c), candidateKeys);
  assert.deepStrictEqual(c.orientation, [0, 0, 0]);
  assert.strictEqual(c.surfaceArea, 2 * (200 + 50 + 100) + 150);
  assert.strictEqual(c.isWatertight, 1);
  assert.strictEqual(c.stabilityScoring, false);
  assert.strictEqual(c.score.length, 3);
  assert.deepStrictEqual(o.bestOrientation(), [0, 0, 0]);
  assert.strictEqual(typeof o.bestString(), 'string');
  const s = o.getSearchStats();
  assert.deepStrictEqual(Object.keys(s), statsKeys);
  assert.deepStrictEqual([s.numIterations, s.currTemp, s.numMeshComponents, s.numMeshVertices, s.numMeshFaces],
    [0, -1, 2, 16, 24]);
  assert.strictEqual(s.debugTimers.length, 10);
});

test('options in both forms; starting temperatures', () => {
  const m = box(0, 0, 0, 10, 10, 10);
  const area = 600;
  const firstTemp = (o) => { o._searchOrientations(-1, 1); return o.getSearchStats().currTemp; };
  const cases = [
    ['object, meshes only: ten times the area', new Orienter({ meshes: [m] }), 10 * area],
    ['positional, meshes only', new Orienter([m]), 10 * area],
    ['object: initialTemp read as an integer', new Orienter({ meshes: [m], initialTemp: 2.7 }), 2],
    ['positional: initialTemp as a number', new Orienter([m], 0, false, 0, 0.5, 2.7), Math.fround(2.7)],
    ['initialTemp 0 kept', new Orienter({ meshes: [m], initialTemp: 0 }), 0],
    ['called without new', Orienter({ meshes: [m], initialTemp: 7 }), 7],
  ];
  for (const [name, o, temp] of cases) {
    assert.ok(o instanceof Orienter, name);
    assert.strictEqual(firstTemp(o), Math.fround(temp), name);
  }
  assert.strictEqual(new Orienter({ meshes: [m], stabilityScoring: 1 }).bestCandidate().stabilityScoring, true);
});

test('bad constructor arguments are refused', () => {
  for (const args of [[], [5], [{}], [{ meshes: [{}] }], [[new NodeMesh(), 3]], ['text']]) {
    assert.throws(() => new Orienter(...args), TypeError, JSON.stringify(args));
  }
});

test('synchronous steps continue one search and respect the iteration limit', () => {
  const o = new Orienter({ meshes: [box(0, 0, 0, 30, 10, 2)], seed: 3 });
  const angles = o._searchOrientations(100, 50);
  assert.strictEqual(angles.length, 3);
  const first = o.getSearchStats().numIterations;
  assert.ok(first >= 1 && first <= 51, String(first));
  o._searchOrientations(null, 20);
  assert.ok(o.getSearchStats().numIterations - first <= 20);
  assert.deepStrictEqual(o.bestOrientation(), o.bestCandidate().orientation);
});

test('same seed and limits give the same candidates', () => {
  const m = box(0, 0, 0, 30, 10, 2);
  const a = new Orienter({ meshes: [m], seed: 11 });
  const b = new Orienter([m], 100000, false, 11);
  for (let i = 0; i < 3; ++i) assert.deepStrictEqual(a._searchOrientations(false, 15), b._searchOrientations(undefined, 15));
});

test('a synchronous step without limits is refused', () => {
  const o = new Orienter({ meshes: [box(0, 0, 0, 1, 1, 1)] });
  for (const args of [[], [null, null], [false, undefined]]) {
    assert.throws(() => o._searchOrientations(...args), (e) => typeof e === 'string');
  }
});

test('an orienter over no faces searches without failing', () => {
  for (const meshes of [[], [new NodeMesh()]]) {
    const o = new Orienter(meshes);
    assert.deepStrictEqual(o._searchOrientations(10, 5), [0, 0, 0]);
    assert.strictEqual(o.getSearchStats().numMeshFaces, 0);
  }
});
