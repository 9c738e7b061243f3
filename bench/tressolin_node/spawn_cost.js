// What the log costs a program that starts child processes from the JavaScript thread: the log
// set to the null device or to a FIFO that `cat` drains, 50 entries (`_test.throwNative`, one entry
// each), then one `spawnSync('/bin/true')`, timed, 400 times; then 20,000 entries alone, timed.
// Node.js forks for each spawn, so the library's fork handlers run in the parent and the child.
// Usage: node bench/tressolin_node/spawn_cost.js [build/out] [null|fifo]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, spawn } = require('node:child_process');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const target = process.argv[3] || 'fifo';
process.env.TM_SOURCE_DIR = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..');
const tressolin = require(path.join(outDir, 'tests', 'tressolin_testkit.node'));

const entry = () => {
  try { tressolin._test.throwNative('runtime', 'x'.repeat(200)); } catch (e) {}
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spawn-cost-'));
const fifo = path.join(dir, 'log.fifo');
if (spawnSync('mkfifo', [fifo]).status !== 0) throw new Error('mkfifo failed');
const cat = spawn('sh', ['-c', 'exec cat "$0" > /dev/null', fifo], { stdio: 'ignore' });
const hold = fs.openSync(fifo, fs.constants.O_WRONLY);  // once cat has it open
tressolin.setLog(target === 'null' ? '/dev/null' : fifo);
const spawns = [];
for (let i = 0; i < 400; ++i) {
  for (let e = 0; e < 50; ++e) entry();
  const started = process.hrtime.bigint();
  spawnSync('/bin/true');
  spawns.push(Number(process.hrtime.bigint() - started) / 1e6);
}
const started = process.hrtime.bigint();
for (let e = 0; e < 20000; ++e) entry();
const perEntry = Number(process.hrtime.bigint() - started) / 1e3 / 20000;
spawns.sort((a, b) => a - b);
console.log(`${target}: spawnSync median ${spawns[200].toFixed(2)} ms, 90th percentile ` +
  `${spawns[360].toFixed(2)} ms; an entry ${perEntry.toFixed(1)} us`);
tressolin.setLog('/dev/null');
fs.closeSync(hold);
cat.kill();
fs.rmSync(dir, { recursive: true, force: true });
