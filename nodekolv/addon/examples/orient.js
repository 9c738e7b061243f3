// Loads an STL file into a NodeMesh, orients it in the background with progress after every
// step, and prints the best candidate.  Usage: node orient.js <addon dir> <file.stl> [steps]
'use strict';
const path = require('node:path');

const [outDir, file, stepsText] = process.argv.slice(2);
const { NodeMesh, Orienter } = require(path.join(outDir, 'nodekolv_addon.node'));
const steps = Number(stepsText || 8);

const mesh = new NodeMesh();
const watertight = mesh.loadFromSTLFile(file);
console.log(`${path.basename(file)}: ${mesh.numVertices()} vertices, ${mesh.numFaces()} faces, ` +
  `${watertight ? 'watertight' : 'not watertight'}`);

const orienter = new Orienter({ meshes: [mesh], seed: 1 });
const degrees = (a) => a.map((r) => (r * 180 / Math.PI).toFixed(1)).join(', ');
let step = 0;
orienter._searchOrientations(100, 40, (o) => {
  step += 1;
  const s = o.getSearchStats();
  console.log(`step ${step}: ${s.numIterations} candidates, best at [${degrees(o.bestOrientation())}] degrees`);
  if (step < steps) return true;
  const c = o.bestCandidate();
  console.log(`best candidate: orientation [${degrees(c.orientation)}] degrees, score [${c.score.join(', ')}]`);
  console.log(`  plated area ${c.platedArea} mm², unsupported area ${c.totalUnsupportedGroupArea} mm²`);
  return false;
});
