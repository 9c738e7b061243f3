// Printer's own members and notifications against the simulated printer: notifications in order,
// uploads with progress, downloads, camera frames, disconnecting; collection and exit in children.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, tempDir, runChildAsync } = require('./support');
const { Sim, connect } = require('./sim');

const tressolin = require(addonPath);
const finder = new tressolin.PrinterFinder();

// Disconnects and unsets every callback: a set callback keeps the test process alive.
function release(printer) {
  for (const name of Object.getOwnPropertyNames(tressolin.Printer.prototype)) {
    if (/^unset.*(Callback|Notification)$/.test(name)) printer[name]();
  }
  printer.disconnect();
}

function collector(count) {
  const calls = [];
  let done;
  const all = new Promise((r) => { done = r; });
  const fn = function (...args) {
    calls.push(args);
    if (calls.length === count) done(calls);
  };
  return { fn, calls, all };
}

test('notifications reach their callbacks in order, with converted arguments', async (t) => {
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => release(printer));

  const errors = collector(1);
  printer.setErrorNotificationCallback(errors.fn);
  await sim.notify('error_notification', { code: 5, error_id: 7, source: { tool: [1, 'a'] } });
  assert.deepStrictEqual(await errors.all, [[5, 7, { tool: [1, 'a'] }]]);

  const firmware = collector(1);
  printer.setFirwareUpdatesInfoChangeCallback(firmware.fn);
  await sim.notify('firware_updates_info_change', { version: '2.1', update_available: true,
    is_online: false, error: -3, release_date: 'today', release_notes: 'notes' });
  assert.deepStrictEqual(await firmware.all, [['2.1', true, false, -3, 'today', 'notes']]);

  // Three at once arrive as three calls, in order.
  const states = collector(3);
  printer.setStateNotificationCallback(states.fn);
  await sim.notify('state_notification', { info: { step: 'x' } }, { count: 3 });
  assert.deepStrictEqual(await states.all, [[{ step: 'x' }], [{ step: 'x' }], [{ step: 'x' }]]);

  // Not callable: refused, the earlier callback stays.
  assert.throws(() => printer.setStateNotificationCallback(), { message: 'undefined is not callable.' });
  const second = collector(1);
  printer.setStateNotificationCallback(second.fn);
  await sim.notify('state_notification', { info: 2 });
  assert.deepStrictEqual(await second.all, [[2]]);
  assert.strictEqual(states.calls.length, 3);

  printer.unsetStateNotificationCallback();
  printer.unsetStateNotificationCallback();
  const acks = collector(1);
  printer.setErrorAcknowledgedCallback(acks.fn);
  await sim.notify('state_notification', { info: 3 });
  await sim.notify('error_acknowledged', { error_id: 9 });
  assert.deepStrictEqual(await acks.all, [[9]]);
  assert.strictEqual(second.calls.length, 1);

  const extruder = collector(1);
  printer.setExtruderChangeCallback(extruder.fn);
  await sim.notify('extruder_change', { index: 1, config: { type: 'mk14', temperature: [210, null] } });
  assert.deepStrictEqual(await extruder.all, [[1, { type: 'mk14', temperature: [210, null] }]]);
  const network = collector(2);
  printer.setNetworkStateChangeCallback(network.fn);
  await sim.notify('network_state_change', { state: { online: true, ip: '10.0.0.2' } });
  await sim.notify('network_state_change', { state: 'offline' });
  assert.deepStrictEqual(await network.all, [[{ online: true, ip: '10.0.0.2' }], ['offline']]);
  // Unset: later ones reach nobody (the acknowledgement after them shows they have been handled).
  printer.unsetExtruderChangeCallback();
  printer.unsetNetworkStateChangeCallback();
  const later = collector(1);
  printer.setErrorAcknowledgedCallback(later.fn);
  await sim.notify('extruder_change', { index: 2, config: {} });
  await sim.notify('network_state_change', { state: 'again' });
  await sim.notify('error_acknowledged', { error_id: 10 });
  assert.deepStrictEqual(await later.all, [[10]]);
  assert.strictEqual(extruder.calls.length, 1);
  assert.strictEqual(network.calls.length, 2);

  const frames = collector(1);
  printer.setCameraFrameCallback(frames.fn);
  const images = collector(1);
  printer.setCameraFrameNotification(images.fn);
  assert.strictEqual(await printer.RequestCameraFrame(), true);
  // Our callback on "camera_frame" runs beside the printer's own reader, which still decodes.
  assert.deepStrictEqual(await frames.all, [[]]);
  const [[image]] = await images.all;
  assert.ok(image instanceof ArrayBuffer);
  assert.deepStrictEqual([...new Uint8Array(image, 0, 2)], [0xff, 0xd8]);
  assert.throws(() => printer.setCameraFrameNotification(5), { message: '5 is not callable.' });
  printer.unsetCameraFrameNotification();
});

test('Put with progress, cancelPut, Get back: the file round-trips', async (t) => {
  const dir = tempDir(t);
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => release(printer));
  const local = path.join(dir, 'part.bin');
  const bytes = Buffer.alloc(10000, 7);
  fs.writeFileSync(local, bytes);

  const progress = [];
  // A getRaw callback must not take the download's bytes away from the printer.
  const raws = collector(3);
  printer.setGetRawCallback(raws.fn);
  assert.strictEqual(await printer.Put(1, local, '/p/part.bin', 4096, (p) => progress.push(p)), null);
  assert.deepStrictEqual(progress, [40, 81, 100]);
  assert.strictEqual((await sim.command('get_file', { path: '/p/part.bin' })).length, 10000);

  const back = path.join(dir, 'back.bin');
  assert.strictEqual(await printer.Get('/p/part.bin', back, 4096), null);
  assert.ok(fs.readFileSync(back).equals(bytes));
  assert.deepStrictEqual((await raws.all).map((c) => c[1]), [4096, 4096, 1808]);
  // Without a block size, Get asks for 131072.
  await printer.Get('/p/part.bin', back);
  assert.strictEqual((await sim.lastParams('get_init')).block_size, 131072);

  // Refused at once.
  assert.throws(() => printer.cancelPut(1), { message: 'No file transfer found for id: 1' });
  assert.throws(() => printer.Put(2, local, '/p/x', 4096, 'not a function'), { message: 'not a function is not callable.' });
  for (const size of [0, -1, 2 ** 31, 2 ** 32 + 4096, 1.5, NaN]) {
    assert.throws(() => printer.Put(3, local, '/p/x', size), RangeError, String(size));
    assert.throws(() => printer.Get('/p/part.bin', back, size), RangeError, String(size));
  }
  // A local file that cannot be read: the text says which argument.
  const missing = path.join(dir, 'missing');
  assert.throws(() => printer.Put(4, missing, '/p/x', undefined, () => {}),
    { message: `Put: localPath "${missing}" cannot be read: No such file or directory` });
  assert.throws(() => printer.Put(), { message: 'Put: localPath "undefined" cannot be read: No such file or directory' });
  // The file system would stop at the NUL and take another file: refused, nothing sent.
  await sim.command('clear_transcript');
  const nulPath = { name: 'TypeError', message: 'localPath must not contain NUL characters' };
  assert.throws(() => printer.Put(6, local + '\0.bak', '/p/x'), nulPath);
  assert.throws(() => printer.Get('/p/part.bin', back + '\0x'), nulPath);
  assert.deepStrictEqual((await sim.command('transcript', { dir: 'in', kind: 'request' })).events, []);

  // A cancelled upload settles its Promise with the printer's answer to the cancel.
  await sim.script('put_raw', { delay: 0.2 }, 1000);
  const cancelled = printer.Put(5, local, '/p/c.bin', 1024, () => {});
  printer.cancelPut(5);
  await cancelled.catch(() => {});
  assert.strictEqual((await sim.lastParams('put_term')).crc, 4294967295);
});

// The CRC-32 that "get_term" carries (zip's), to check the callback's unsigned argument.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

test('Get ends whatever the script does with the get_term callback', async (t) => {
  const dir = tempDir(t);
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  t.after(() => release(printer));
  const local = path.join(dir, 'term.bin');
  const bytes = Buffer.from('get_term ends the download. '.repeat(60));
  fs.writeFileSync(local, bytes);
  await printer.Put(1, local, '/p/term.bin', 512);
  const back = path.join(dir, 'back.bin');
  // A download that never ends would leave the test waiting: give up after 10 s.
  async function download(label) {
    fs.rmSync(back, { force: true });
    let timer;
    const limit = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(label + ': Get did not end')), 10000);
    });
    try {
      assert.strictEqual(await Promise.race([printer.Get('/p/term.bin', back, 512), limit]), null, label);
    } finally {
      clearTimeout(timer);
    }
    assert.ok(fs.readFileSync(back).equals(bytes), label);
  }

  printer.unsetGetTermCallback();  // nothing was set
  await download('unset before any set');
  const first = collector(1);
  printer.setGetTermCallback(first.fn);
  await download('set');
  const [[id, crc]] = await first.all;
  assert.strictEqual(typeof id, 'string');
  assert.strictEqual(crc, crc32(bytes));
  const second = collector(1);
  printer.setGetTermCallback(second.fn);
  await download('replaced');
  assert.strictEqual((await second.all)[0][1], crc);
  printer.unsetGetTermCallback();
  await download('unset');
  assert.deepStrictEqual([first.calls.length, second.calls.length], [1, 1]);
});

test('disconnectEvent: the same Promise, null after disconnect; isConnected false after', async (t) => {
  const sim = await Sim.start(t);
  const { printer } = await connect(tressolin, finder, sim);
  const event = printer.disconnectEvent;
  assert.strictEqual(printer.disconnectEvent, event);
  assert.strictEqual(printer.isConnected(), true);
  assert.strictEqual(printer.address(), sim.address);
  printer.disconnect();
  assert.strictEqual(await event, null);
  assert.strictEqual(printer.disconnectEvent, event);
  assert.strictEqual(printer.isConnected(), false);
  await assert.rejects(printer.Ping(), Error);
  // A connection ended by the printer rejects with the cause.
  const again = await connect(tressolin, finder, sim);
  await sim.command('close', { mode: 'now' });
  await assert.rejects(again.printer.disconnectEvent, Error);
  const getter = Object.getOwnPropertyDescriptor(printer, 'disconnectEvent').get;
  assert.throws(() => getter.call({}), TypeError);
});

// In a child process, since an unhandled rejection ends it: the child reads its printer as
// `read` does, then the printer closes the connection right after answering a Ping.
const readScript = (read) => `
  const tressolin = require(process.env.ADDON);
  const info = new tressolin.PrinterInfo();
  info.connType = 'usb';
  info.address = process.env.SIM_ADDRESS;
  process.on('exit', (status) => console.log('exit ' + status));
  (async () => {
    const printer = await (await new tressolin.PrinterFinder().connectPrinter(info))[0];
    const outcome = (${read})(printer);
    await printer.Ping().catch(() => {});
    if (outcome) console.log(await outcome);
  })();`;

test('a Printer read whole survives the printer closing; the Promise still rejects for its readers', async (t) => {
  const sim = await Sim.start(t);
  process.env.SIM_ADDRESS = sim.address;
  const cases = [
    ['JSON.stringify', '(p) => { JSON.stringify(p); }', 0, []],
    ['every key read', '(p) => { Object.keys(p).forEach((k) => p[k]); }', 0, []],
    ['awaited', '(p) => p.disconnectEvent.then(() => "resolved", (e) => "rejected: " + e.constructor.name)', 0,
      ['rejected: Error']],
    // A chain the script builds without a handler is its own unhandled rejection.
    ['chained without a handler', '(p) => { p.disconnectEvent.then(() => {}); }', 1, []],
  ];
  for (const [name, read, status, lines] of cases) {
    await sim.script('ping', { result: true, close: 'after' });
    const child = await runChildAsync(readScript(read));
    assert.deepStrictEqual([child.status, child.signal], [status, null], `${name}: ${child.stderr}`);
    assert.deepStrictEqual(child.stdout.trim().split('\n'), [...lines, 'exit ' + status], `${name}: ${child.stderr}`);
    if (status === 0) assert.strictEqual(child.stderr, '', name);
  }
});

// In a child process: a script with its printer collected while notifications still arrive, and
// one that ends with a connected printer and callbacks set, both exit by themselves.
const childScript = (collect) => `
  const tressolin = require(process.env.ADDON);
  const info = new tressolin.PrinterInfo();
  info.connType = 'usb';
  info.address = process.env.SIM_ADDRESS;
  (async () => {
    let printer = await (await new tressolin.PrinterFinder().connectPrinter(info))[0];
    printer.setStateNotificationCallback(() => { if (${collect}) console.log('late call'); });
    printer.setSystemNotificationCallback(() => {});
    await printer.Ping();
    const registry = new FinalizationRegistry(() => console.log('collected'));
    registry.register(printer, 0);
    if (${collect}) {
      printer = null;
      for (let i = 0; i < 10; ++i) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
    }
    console.log('done');
    if (!${collect}) process.exit(0);
  })();`;

test('a collected Printer drops late notifications; exiting with a connected printer is clean', async (t) => {
  const sim = await Sim.start(t);
  process.env.SIM_ADDRESS = sim.address;
  for (const collect of [true, false]) {
    const notifying = setInterval(() => sim.notify('state_notification', { info: 1 }).catch(() => {}), 5);
    const child = await runChildAsync(childScript(collect), { nodeArgs: ['--expose-gc'] });
    clearInterval(notifying);
    assert.strictEqual(child.stdout.trim().split('\n').pop(), 'done', child.stderr);
    if (collect) {
      assert.match(child.stdout, /collected/);
      assert.doesNotMatch(child.stdout, /collected[\s\S]*late call/);
    }
    assert.strictEqual(child.status, 0, child.stderr);
  }
});

// In a child process, since a disconnect that waited for the pipe's reader would hold the very
// thread that could close it: a download into a pipe nobody reads fails naming it, and one whose
// reader takes nothing does not hold up disconnect(); the script then exits by itself.
const pipeScript = `
  const fs = require('node:fs');
  const tressolin = require(process.env.ADDON);
  const info = new tressolin.PrinterInfo();
  info.connType = 'usb';
  info.address = process.env.SIM_ADDRESS;
  const pipe = process.env.PIPE;
  const outcome = (p) => p.then(() => 'value', (e) => e.message);
  (async () => {
    const printer = await (await new tressolin.PrinterFinder().connectPrinter(info))[0];
    console.log('no reader: ' + await outcome(printer.Get('/p/big.bin', pipe, 4096)));
    const reader = fs.openSync(pipe, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const held = outcome(printer.Get('/p/big.bin', pipe, 4096));
    // Until the pipe is full, so that a block waits for the reader: as much as it takes at once,
    // then what room the download's blocks leave (a block waits for room for all of it), until
    // nothing more goes in after the download had time to write.
    const probe = fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    const fill = () => {
      let wrote = 0;
      for (const size of [65536, 1]) {
        for (;;) {
          try { wrote += fs.writeSync(probe, Buffer.alloc(size, 'x')); } catch (e) { if (e.code === 'EAGAIN') break; throw e; }
        }
      }
      return wrote;
    };
    do { await new Promise((r) => setTimeout(r, 200)); } while (fill() > 0);
    const started = Date.now();
    printer.disconnect();
    console.log('disconnect ms: ' + (Date.now() - started));
    console.log('held: ' + await held);
    fs.closeSync(probe);
    fs.closeSync(reader);
    console.log('done');
  })();`;

test('Get into a pipe: none reading fails at once, a stopped reader does not hold disconnect', async (t) => {
  const dir = tempDir(t);
  const sim = await Sim.start(t);
  await sim.command('put_file', { path: '/p/big.bin', text: 'x', repeat: 1 << 20 });
  const pipe = path.join(dir, 'pipe');
  assert.strictEqual(spawnSync('mkfifo', [pipe]).status, 0);
  process.env.SIM_ADDRESS = sim.address;
  process.env.PIPE = pipe;
  // Killed before the transfer limit (a minute) could let the disconnect return.
  const child = await runChildAsync(pipeScript, { timeout: 50000 });
  const lines = child.stdout.trim().split('\n');
  assert.ok(lines.includes('no reader: Cannot write the download to ' + pipe + ': no process reads ' + pipe),
    child.stdout + child.stderr);
  const waited = lines.find((l) => l.startsWith('disconnect ms: '));
  // The transfer limit, a minute, is not what lets it return: a bound only that wait exceeds.
  assert.ok(waited && Number(waited.split(': ')[1]) < 30000, child.stdout + child.stderr);
  assert.ok(lines.includes('held: tressolin.DisconnectedError'), child.stdout);
  assert.strictEqual(lines.pop(), 'done', child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.ok(fs.statSync(pipe).isFIFO());
});

// A child started with stdio 'pipe' has a socket as standard output, which cannot be opened by
// name: a download to /dev/stdout writes through the descriptor, as every other writer does.
const stdoutScript = `
  const tressolin = require(process.env.ADDON);
  const info = new tressolin.PrinterInfo();
  info.connType = 'usb';
  info.address = process.env.SIM_ADDRESS;
  (async () => {
    const printer = await (await new tressolin.PrinterFinder().connectPrinter(info))[0];
    try {
      await printer.Get('/p/lines.txt', '/dev/stdout', 4096);
      console.log('done');
    } catch (e) {
      console.log('failed: ' + e.message);
    }
    printer.disconnect();
  })();`;

test('Get to /dev/stdout that is a socket gets every byte', async (t) => {
  const sim = await Sim.start(t);
  await sim.command('put_file', { path: '/p/lines.txt', text: 'a line of the file\n', repeat: 20000 });
  process.env.SIM_ADDRESS = sim.address;
  const child = await runChildAsync(stdoutScript);
  assert.strictEqual(child.stdout, 'a line of the file\n'.repeat(20000) + 'done\n', child.stdout.slice(-200) + child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
});
