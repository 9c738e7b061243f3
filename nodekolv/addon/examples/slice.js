// The whole road of a slicing job in Node.js: loads an STL file into a NodeMesh, searches a print
// orientation scored by the slicer (SliceOrienter, in the background), then slices the model in
// that orientation to a toolpath (NodeToolpather.runVantoliKolv) with progress.
// Usage: node slice.js <addon dir> <model.stl> <toolpath.json> [configuration JSON]
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const [outDir, model, toolpath, configText = '{"layerHeight": 0.3}'] = process.argv.slice(2);
const { NodeMesh, SliceOrienter, NodeToolpather } = require(path.join(outDir, 'nodekolv_addon.node'));

const degrees = (a) => a.map((r) => (r * 180 / Math.PI).toFixed(1)).join(', ');

function orient(mesh) {
  const orienter = new SliceOrienter({
    configuration: JSON.parse(configText),
    gaggle: [mesh],
    options: { desiredFacesPerMesh: 500 },
    seed: 1,
    initialTemp: 20,
    coolingFactor: 0.9,
  });
  const start = orienter.getBestCandidate();
  console.log(`as loaded: support area ${start.scores.supportArea.toFixed(1)} mm², height ${start.scores.height.toFixed(1)} mm`);
  return new Promise((resolve) => {
    let step = 0;
    orienter._searchOrientations(-1, 10, (o) => {
      step += 1;
      const c = o.getBestCandidate();
      console.log(`orient step ${step}: ${o.getStats().numIterations} candidates, best [${degrees(c.eulerAngles)}] degrees, ` +
        `support area ${c.scores.supportArea.toFixed(1)} mm², height ${c.scores.height.toFixed(1)} mm`);
      if (step < 6) return true;
      console.log(`chosen pose: ${c.scores.tipsOver ? 'tips over' : 'stands'} on ` +
        `${c.scores.contactArea.toFixed(0)} mm² (contact hull ${c.scores.contactHullArea.toFixed(0)} mm²)`);
      resolve(c);
      return false;
    });
  });
}

async function main() {
  const mesh = new NodeMesh();
  mesh.loadFromSTLFile(model);
  console.log(`${path.basename(model)}: ${mesh.numVertices()} vertices, ${mesh.numFaces()} faces`);
  const best = await orient(mesh);

  const toolpather = new NodeToolpather();
  const orientation = JSON.stringify(best.eulerAngles);
  let layers = 0;
  const job = toolpather.runVantoliKolv(model, toolpath, (text) => {
    // Layer reports come often and replace one another while this thread is busy: count them.
    if (text.startsWith('layer ')) ++layers;
    else console.log(`slicer: ${text.trim()}`);
  }, configText, orientation);
  const result = await job.sliceCompletionPromise;
  console.log(`slicing resolved with ${result}; ${layers} layer reports delivered; ` +
    `${path.basename(toolpath)}: ${fs.statSync(toolpath).size} bytes`);
}

main().catch((e) => {
  console.error(e instanceof Error ? e.message : e);
  process.exit(1);
});
