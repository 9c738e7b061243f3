// PrinterFinder: construction, credentials, discovery through our Python package's detector, the
// lookup by IP address and connecting, against the simulated printer.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, tempDir, runChild, runChildAsync } = require('./support');
const { Sim } = require('./sim');

const tressolin = require(addonPath);

test('construction, argument checks and refusals', async () => {
  const finder = tressolin.PrinterFinder('ignored');
  assert.ok(finder instanceof tressolin.PrinterFinder);
  assert.strictEqual(finder.setGallivexInfo('user'), undefined);
  assert.strictEqual(finder.clearGallivexInfo(), undefined);
  assert.throws(() => finder.findPrinters(42), { message: '42 is not callable.' });
  assert.throws(() => finder.connectPrinter(), TypeError);
  assert.throws(() => finder.connectPrinter({ connType: 'usb', address: 'tcp:127.0.0.1:1' }), TypeError);
  assert.throws(() => finder.reconnectPrinter({}), TypeError);
  assert.throws(() => tressolin.PrinterFinder.prototype.findByIp.call({}, '1.2.3.4'), TypeError);
  assert.strictEqual(await finder.stopFindingPrinters(), null);
  await assert.rejects(finder.connectPrinter(new tressolin.PrinterInfo()),
    { message: 'Cannot connect to a bot with unknown interface' });
  // Whatever failed, only the ip follows the text.
  await assert.rejects(finder.findByIp('127.0.0.1'), { message: 'Failed to find a printer for the ip 127.0.0.1' });
  await assert.rejects(finder.findByIp('printer.local'), { message: 'Failed to find a printer for the ip printer.local' });
  // A port the conversion refuses rejects with the conversion library's own error text.
  const farPort = new tressolin.PrinterInfo();
  farPort.connType = 'usb';
  farPort.address = 'tcp:127.0.0.1:99999';
  await assert.rejects(async () => (await finder.connectPrinter(farPort))[0],
    { message: 'bad lexical cast: source type value could not be interpreted as target' });
  // The address reaches the library whole, which refuses the NUL rather than connect to what
  // precedes it.
  const cut = new tressolin.PrinterInfo();
  cut.connType = 'usb';
  cut.address = 'tcp:127.0.0.1:9\0junk';
  await assert.rejects(finder.connectPrinter(cut).then(([printer]) => printer),
    { message: 'Invalid address: NUL character in address' });
});

test('findByIp finds the printer; a USB record connects with no auth info and reconnects', async (t) => {
  const sim = await Sim.start(t, { tcp: '127.41.7.3:9999' });
  const finder = new tressolin.PrinterFinder();
  const found = await finder.findByIp('127.41.7.3');
  assert.ok(found instanceof tressolin.PrinterInfo);
  assert.strictEqual(found.address, sim.address);
  assert.strictEqual(found.connType, 'network');
  found.connType = 'usb';
  const [printer, authInfo] = await finder.connectPrinter(found);
  assert.strictEqual(await authInfo, null);
  const first = await printer;
  assert.ok(first instanceof tressolin.Printer);
  const again = await finder.reconnectPrinter(found, null);
  assert.strictEqual(await again.Ping(), true);
  first.disconnect();
  again.disconnect();

  // A network record reconnected without auth info sends none, not the text "undefined"/"null":
  // the package then wants a Gallivex token, while a text it cannot read is rejected as such.
  found.connType = 'network';
  finder.setUsernameOnly('ann');
  finder.setClientSecret('s3cret');
  for (const none of [undefined, null]) {
    await assert.rejects(finder.reconnectPrinter(found, none), tressolin.UnauthorizedError, String(none));
  }
  await assert.rejects(finder.reconnectPrinter(found, 'null'), tressolin.AuthRejectedError);
});

// Also run 200 times, 16 processes at a time, by bench/tressolin_node/search_stop_stress.sh.
test('a search reports each printer to its callback, a stop reaches a search that has not started yet, and a finished search lets the script exit', () => {
  const fixtures = path.join(__dirname, 'fixtures');
  const child = runChild(`
    process.env.PAVLET_CONTROL = ${JSON.stringify(path.join(fixtures, 'two_printers.json'))};
    require(${JSON.stringify(path.join(fixtures, 'search_stop_child.js'))});`);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.deepStrictEqual(JSON.parse(child.stdout),
    { v: null, seen: ['a:b:ONE usb', 'a:b:TWO network'], again: null, stopped: null });
});

test('a PrinterFinder collected while its search, a lookup and a connection run is safe; its search ends', async (t) => {
  const sim = await Sim.start(t);
  const control = path.join(tempDir(t), 'pavlet.json');
  fs.writeFileSync(control, JSON.stringify({ printers: [
    { uid: 'a:b:ONE', address: 'tcp:127.0.0.1:5', connection_type: 'usb' }] }));
  const child = runChild(`
    process.env.PAVLET_CONTROL = ${JSON.stringify(control)};
    const tressolin = require(process.env.ADDON);
    const info = new tressolin.PrinterInfo();
    info.connType = 'usb';
    info.address = ${JSON.stringify(sim.address)};
    let finder = new tressolin.PrinterFinder();
    const registry = new FinalizationRegistry(() => console.log('collected'));
    registry.register(finder, 0);
    const search = finder.findPrinters(() => {});
    const lookup = finder.findByIp('127.0.0.1').then(() => 'settled', () => 'settled');
    const connection = finder.connectPrinter(info);
    finder = null;
    (async () => {
      for (let i = 0; i < 10; ++i) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
      const printer = await (await connection)[0];
      console.log(JSON.stringify({ search: await search, lookup: await lookup, ping: await printer.Ping() }));
      printer.disconnect();
    })();`, { nodeArgs: ['--expose-gc'] });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.deepStrictEqual(child.stdout.trim().split('\n'),
    ['collected', JSON.stringify({ search: null, lookup: 'settled', ping: true })]);
});

test('a process whose only PrinterFinder lives in a worker exits, however it ends', async () => {
  // The worker starts Python and searches; its thread is gone before the process exits.
  const worker = `
    const { parentPort } = require('node:worker_threads');
    const finder = new (require(process.env.ADDON).PrinterFinder)();
    let seen = 0;
    finder.findPrinters(() => { if (++seen === 2) finder.stopFindingPrinters(); })
      .then(() => parentPort.postMessage('searched ' + seen));`;
  const endings = [
    ['by itself', ''],
    ['process.exit()', 'process.exit(0);'],
    ['worker.terminate()', 'w.terminate().then(() => console.log("terminated"));'],
  ];
  const control = path.join(__dirname, 'fixtures', 'two_printers.json');
  const children = await Promise.all(endings.map(([, end]) => runChildAsync(`
    process.env.PAVLET_CONTROL = ${JSON.stringify(control)};
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(worker)}, { eval: true });
    w.once('message', (m) => { console.log(m); ${end} });`, { timeout: 15000 })));
  endings.forEach(([name], i) => {
    const child = children[i];
    assert.deepStrictEqual([child.status, child.signal], [0, null], `${name}: ${child.stderr}`);
    assert.match(child.stdout, /^searched 2\n/, name);
  });
  assert.strictEqual(children[2].stdout, 'searched 2\nterminated\n');
});
