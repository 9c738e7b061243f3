// The printer module's bridge: native futures settling Promises and native callbacks reaching
// JavaScript functions, from one and from eight native threads. Runs against the test build of the
// module (build/out/tests/tressolin_testkit.node). Usage: node bench/tressolin_node/bridge_bench.js [build/out]
'use strict';
const path = require('node:path');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const { _test } = require(path.join(outDir, 'tests', 'tressolin_testkit.node'));

const now = () => Number(process.hrtime.bigint());  // CLOCK_MONOTONIC, as the native steady clock
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
const us = (ns) => (ns / 1000).toFixed(1);

function report(name, count, elapsedNs, latencies) {
  latencies.sort((a, b) => a - b);
  const rate = Math.round(count / (elapsedNs / 1e9));
  console.log(`${name.padEnd(58)} ${String(rate).padStart(9)} /s   p50 ${us(percentile(latencies, 0.5)).padStart(8)} us   p99 ${us(percentile(latencies, 0.99)).padStart(8)} us`);
}

// Native producers hand in `total` sets as fast as they can (or pausing between sets); latency is
// from the handing in to the JavaScript call.
function callbacks(producers, total, pauseUs) {
  return new Promise((resolve) => {
    const latencies = new Float64Array(total);
    const next = new Int32Array(producers);
    let received = 0;
    let ordered = true;
    let started;
    const slot = new _test.Slot((producer, sequence, sentNs) => {
      latencies[received] = now() - sentNs;
      if (sequence !== next[producer]++) ordered = false;
      if (++received === total) {
        const elapsed = now() - started;
        slot.unset();
        const label = `callbacks, ${producers} thread(s)${pauseUs ? `, ${pauseUs} us apart` : ''}${ordered ? '' : ' OUT OF ORDER'}`;
        report(label, total, elapsed, Array.from(latencies));
        resolve();
      }
    });
    started = now();
    slot.fire(producers, total / producers, pauseUs);
  });
}

// `inFlight` Promises outstanding at any time, each settled by one of `threads` native threads.
async function futures(threads, total, inFlight) {
  _test.startPool(threads);
  const latencies = [];
  let issued = 0;
  const started = now();
  async function lane() {
    while (issued < total) {
      issued += 1;
      const t0 = now();
      await _test.pooled(issued);
      latencies.push(now() - t0);
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const elapsed = now() - started;
  _test.stopPool();
  report(`future -> Promise, ${threads} thread(s), ${inFlight} in flight`, total, elapsed, latencies);
}

async function main() {
  await callbacks(1, 400000, 0);  // warm-up
  for (const producers of [1, 8]) await callbacks(producers, 800000, 0);
  for (const producers of [1, 8]) await callbacks(producers, 8000, 200);
  await futures(1, 20000, 1);  // warm-up
  await futures(1, 50000, 1);
  await futures(8, 50000, 8);
  await futures(8, 200000, 64);
}

main();
