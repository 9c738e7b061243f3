// The JavaScript printer module against the simulated printer: find it by its IP address,
// connect, call a few methods, upload a file with a progress line, print one notification.
//   node printer_demo.js OUT_DIR SOURCE_DIR
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Sim } = require(path.join(process.argv[3], 'tressolin', 'node', 'tests', 'sim.js'));
const tressolin = require(path.join(process.argv[2], 'tressolinjs.node'));

(async () => {
  const sim = await Sim.start(null, { tcp: '127.41.9.9:9999', args: ['--api-version', '1.10.0'] });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tressolin-demo-'));
  try {
    const finder = new tressolin.PrinterFinder();
    const info = await finder.findByIp('127.41.9.9');
    console.log(`  found ${info.name} at ${info.address}`);
    info.connType = 'usb';  // the simulator asks for no login
    const [connecting] = await finder.connectPrinter(info);
    const printer = await connecting;
    console.log(`  connected, API version ${printer.apiVersion()}; Ping() -> ${await printer.Ping()}`);
    console.log(`  GetSystemInformation() -> ${JSON.stringify(await printer.GetSystemInformation()).slice(0, 60)}...`);
    console.log(`  AuthorizeIsSupported() -> ${printer.AuthorizeIsSupported()}`);

    const local = path.join(dir, 'part.print');
    fs.writeFileSync(local, Buffer.alloc(100000, 1));
    const progress = [];
    await printer.Put(1, local, '/home/prints/part.print', 16384, (p) => progress.push(p));
    console.log(`  uploaded ${fs.statSync(local).size} bytes, progress ${progress.join('% ')}%`);

    const notified = new Promise((resolve) => printer.setStateNotificationCallback(resolve));
    await sim.notify('state_notification', { info: { step: 'printing', progress: 12 } });
    console.log(`  state notification: ${JSON.stringify(await notified)}`);
    printer.unsetStateNotificationCallback();  // a set callback keeps the script alive
    printer.disconnect();
    console.log(`  disconnected: disconnectEvent -> ${await printer.disconnectEvent}`);
  } finally {
    sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
