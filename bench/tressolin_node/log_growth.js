// How much the printer library's log grows per printer call: `printer.Ping()` awaited one at a
// time against the simulated printer (testing/printer-sim over loopback TCP), at the log's default
// threshold.
//   - Before setLog the log is the in-memory log of load time, which keeps every entry: the growth
//     is the C library allocator's bytes in use (mallinfo2, the test build's _test.mallocInUse)
//     across the calls, per call.
//   - After setLog to a regular file: the same allocator figure (what the calls leave besides the
//     log, to set against the first), and the file's growth per call.
// Each round is `calls` calls after a warm-up; the figures of every round are printed, and their mean.
// Usage: node bench/tressolin_node/log_growth.js [build/out] [rounds] [calls]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const rounds = Number(process.argv[3] || 4);
const calls = Number(process.argv[4] || 5000);
process.env.TM_SOURCE_DIR = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..');
const tressolin = require(path.join(outDir, 'tests', 'tressolin_testkit.node'));
const { _test } = tressolin;
const { Sim, connect } = require('../../tressolin/node/tests/sim');

async function ping(printer, count) {
  for (let i = 0; i < count; ++i) await printer.Ping();
}

// Allocator bytes in use per call over `calls` calls (the simulator's record of them cleared
// first, so that it stays as fast).
async function round(sim, printer, sizeOf) {
  await sim.command('clear_transcript');
  const memory = _test.mallocInUse();
  const size = sizeOf();
  await ping(printer, calls);
  return { memory: (_test.mallocInUse() - memory) / calls, file: (sizeOf() - size) / calls };
}

async function main() {
  const sim = await Sim.start(null);
  const finder = new tressolin.PrinterFinder();
  const { printer } = await connect(tressolin, finder, sim);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'log-growth-'));
  try {
    await ping(printer, 500);  // warm-up: the connection's and the bridge's buffers, the allocator's arenas
    const inMemory = [];
    for (let r = 0; r < rounds; ++r) inMemory.push(await round(sim, printer, () => 0));
    const file = path.join(dir, 'printer.log');
    tressolin.setLog(file);
    await ping(printer, 500);
    const onDisk = [];
    for (let r = 0; r < rounds; ++r) onDisk.push(await round(sim, printer, () => fs.statSync(file).size));
    // The in-memory log's array of entries grows by doubling, so one round's figure jumps when it
    // moves: the mean of the rounds evens that out.
    const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
    const fmt = (values) => values.map((v) => v.toFixed(0).padStart(5)).join(' ') +
      `   mean ${mean(values).toFixed(0)}`;
    console.log(`${rounds} rounds of ${calls} Ping calls, bytes per call in each round`);
    console.log(`in-memory log (before setLog): allocator in use  ${fmt(inMemory.map((v) => v.memory))}`);
    console.log(`log file (after setLog):       allocator in use  ${fmt(onDisk.map((v) => v.memory))}`);
    console.log(`                               file              ${fmt(onDisk.map((v) => v.file))}`);
  } finally {
    printer.disconnect();
    sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
