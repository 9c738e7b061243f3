// The JavaScript printer module against the same work done natively, in one run, on one connection
// to one simulated printer (testing/printer-sim over loopback TCP):
//   - Ping round trips per second, one at a time and 64 in flight: `printer.Ping()` awaited from
//     JavaScript, and `printer->Ping()` waited for on a native thread (the test build's hook);
//   - one "state_notification": the time from asking the simulator to send it to its callback, in
//     JavaScript and natively (the difference is the bridge's share), and the cost of each in a
//     burst written at once.
// Rounds alternate the two sides; each figure is the median of its rounds.
// Usage: node bench/tressolin_node/ping_bench.js [build/out] [rounds]
'use strict';
const path = require('node:path');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const rounds = Number(process.argv[3] || 5);
process.env.TM_SOURCE_DIR = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..');
const tressolin = require(path.join(outDir, 'tests', 'tressolin_testkit.node'));
const { _test } = tressolin;
const { Sim, connect } = require('../../tressolin/node/tests/sim');

const now = () => Number(process.hrtime.bigint());  // CLOCK_MONOTONIC, as the native steady clock
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const notification = JSON.stringify({ jsonrpc: '2.0', method: 'state_notification', params: { info: 1 } });

async function jsPing(printer, total, inFlight) {
  let issued = 0;
  const started = now();
  async function lane() {
    while (issued < total) {
      issued += 1;
      await printer.Ping();
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  return now() - started;
}

// Resolves with [ns of the first, ns of the count-th] arrival at a JavaScript callback.
function jsNotifications(printer, count) {
  return new Promise((resolve) => {
    let seen = 0;
    let first = 0;
    printer.setStateNotificationCallback(() => {
      const t = now();
      if (seen === 0) first = t;
      if (++seen === count) {
        printer.unsetStateNotificationCallback();
        resolve([first, t]);
      }
    });
  });
}

async function pings(sim, printer) {
  const rows = [];
  for (const [inFlight, total] of [[1, 4000], [64, 40000]]) {
    await jsPing(printer, total / 4, inFlight);  // warm-up
    const js = [];
    const native = [];
    const jsCpu = [];
    const nativeCpu = [];
    // This process's CPU time (every thread: the library's as well) per call, in us.
    const cpuPerCall = (since) => {
      const used = process.cpuUsage(since);
      return (used.user + used.system) / total;
    };
    for (let r = 0; r < rounds; ++r) {
      let cpu = process.cpuUsage();
      js.push(total / (await jsPing(printer, total, inFlight) / 1e9));
      jsCpu.push(cpuPerCall(cpu));
      cpu = process.cpuUsage();
      native.push(total / (await _test.nativePing(printer, total, inFlight) / 1e9));
      nativeCpu.push(cpuPerCall(cpu));
      await sim.command('clear_transcript');
    }
    rows.push([`Ping, ${inFlight} in flight`, median(js), median(native), median(jsCpu), median(nativeCpu)]);
  }
  console.log('round trips per second            JavaScript       C++   C++/JS   CPU us/call JS  C++');
  for (const [name, js, native, jsCpu, nativeCpu] of rows) {
    console.log(`${name.padEnd(32)} ${Math.round(js).toString().padStart(10)} ${Math.round(native).toString().padStart(9)}   ${(native / js).toFixed(2)}x` +
      `   ${jsCpu.toFixed(1).padStart(14)} ${nativeCpu.toFixed(1).padStart(4)}`);
  }
}

async function notifications(sim, printer) {
  const single = 300;
  const js = [];
  const native = [];
  for (let i = 0; i < single; ++i) {
    for (const side of i % 2 ? ['js', 'native'] : ['native', 'js']) {
      const arrived = side === 'js' ? jsNotifications(printer, 1) : _test.nativeStateNotifications(printer, 1);
      const sent = now();
      await sim.command('send', { text: notification });
      const [, at] = await arrived;
      (side === 'js' ? js : native).push(at - sent);
    }
  }
  const burst = 20000;
  const perJs = [];
  const perNative = [];
  for (let r = 0; r < rounds; ++r) {
    for (const side of ['js', 'native']) {
      const arrived = side === 'js' ? jsNotifications(printer, burst) : _test.nativeStateNotifications(printer, burst);
      await sim.command('send', { text: notification, repeat: burst });
      const [first, last] = await arrived;
      (side === 'js' ? perJs : perNative).push((last - first) / (burst - 1));
    }
    await sim.command('clear_transcript');
  }
  const us = (ns) => (ns / 1000).toFixed(1).padStart(9);
  console.log('\none state_notification                 JavaScript       C++   JS - C++');
  const [a, b] = [median(js), median(native)];
  console.log(`${'sent -> callback, one (p50, us)'.padEnd(36)} ${us(a)} ${us(b)} ${us(a - b)}`);
  const [c, d] = [median(perJs), median(perNative)];
  console.log(`${`each of a burst of ${burst} (us)`.padEnd(36)} ${us(c)} ${us(d)} ${us(c - d)}`);
}

async function main() {
  const sim = await Sim.start(null);
  const finder = new tressolin.PrinterFinder();
  const { printer } = await connect(tressolin, finder, sim);
  try {
    await pings(sim, printer);
    await notifications(sim, printer);
  } finally {
    printer.disconnect();
    sim.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
