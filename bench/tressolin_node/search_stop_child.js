// One run of the search-then-stop case: a search whose callback stops it once both configured
// printers were seen, then a second search stopped at once (before its thread has started it).
// Prints the outcome and exits by itself; a run that does not exit is a hang.
// Usage: node search_stop_child.js ADDON PAVLET_CONTROL_FILE
'use strict';
const [addon, control] = process.argv.slice(2);
process.env.PAVLET_CONTROL = control;
const tressolin = require(addon);
const finder = new tressolin.PrinterFinder();
const seen = [];
finder.findPrinters((info) => {
  seen.push(info.uid);
  if (seen.length === 2) finder.stopFindingPrinters();
}).then(async (v) => {
  const again = finder.findPrinters(() => {});
  const stopped = await finder.stopFindingPrinters();
  console.log(JSON.stringify({ v, seen: seen.sort(), again: await again, stopped }));
});
