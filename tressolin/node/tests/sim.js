// The simulated printer (testing/printer-sim) for the module's tests: started on a loopback
// address, driven through its control channel, stopped when the test ends.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const sourceDir = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
const simScript = path.join(sourceDir, 'testing', 'printer-sim', 'printer_sim.py');
const catalogue = JSON.parse(
  fs.readFileSync(path.join(sourceDir, 'tressolin', 'catalogue', 'methods.json'), 'utf8'));

class Sim {
  // Starts a simulator listening on `tcp` (default a free port on 127.0.0.1) with extra
  // command-line `args`; stopped by t.after when `t` is given.
  static async start(t, { tcp = '127.0.0.1:0', args = [] } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tressolin-sim-'));
    const ready = path.join(dir, 'ready.json');
    const child = spawn('/usr/bin/python3.11',
      [simScript, '--tcp', tcp, '--ready-file', ready, '--exit-on-stdin-eof', ...args],
      { stdio: ['pipe', 'ignore', 'inherit'] });
    const sim = new Sim(child, dir);
    if (t) t.after(() => sim.stop());
    const started = Date.now();
    while (!fs.existsSync(ready)) {
      if (child.exitCode !== null) throw new Error('printer simulator exited: ' + child.exitCode);
      if (Date.now() - started > 15000) throw new Error('printer simulator not ready');
      await new Promise((r) => setTimeout(r, 20));
    }
    const { address, control } = JSON.parse(fs.readFileSync(ready, 'utf8'));
    sim.address = address;
    await sim.connectControl(control);
    return sim;
  }

  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.pending = [];
    this.buffer = '';
  }

  connectControl(control) {
    const [, host, port] = control.split(':');
    return new Promise((resolve, reject) => {
      this.socket = net.connect({ host, port: Number(port) }, resolve);
      this.socket.once('error', reject);
      this.socket.setEncoding('utf8');
      this.socket.on('data', (text) => {
        this.buffer += text;
        let end;
        while ((end = this.buffer.indexOf('\n')) >= 0) {
          const line = this.buffer.slice(0, end);
          this.buffer = this.buffer.slice(end + 1);
          this.pending.shift()(JSON.parse(line));
        }
      });
      this.socket.unref();
    });
  }

  // One control command; rejects when the simulator answers {"ok": false}.
  command(cmd, fields = {}) {
    return new Promise((resolve, reject) => {
      this.socket.ref();
      this.pending.push((answer) => {
        if (this.pending.length === 0) this.socket.unref();
        if (answer.ok) resolve(answer);
        else reject(new Error(cmd + ': ' + answer.error));
      });
      this.socket.write(JSON.stringify({ cmd, ...fields }) + '\n');
    });
  }

  script(method, reply, times = 1) { return this.command('script', { method, reply, times }); }
  notify(method, params, extra = {}) { return this.command('notify', { method, params, ...extra }); }
  async received(method) {
    return (await this.command('transcript', { dir: 'in', method })).events;
  }
  // The params of the last `method` received (undefined when it had none, null when none came).
  async lastParams(method) {
    const events = await this.received(method);
    return events.length ? events[events.length - 1].params : null;
  }

  stop() {
    if (this.socket) this.socket.destroy();
    // End of input is the simulator's lifeline: it stops by itself (a signal at the same time
    // would race its reader thread's shutdown).
    this.child.stdin.end();
    const child = this.child;
    setTimeout(() => { if (child.exitCode === null) child.kill('SIGKILL'); }, 5000).unref();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A connected Printer for `sim`'s address (a USB record: no authentication).
async function connect(tressolin, finder, sim) {
  const info = new tressolin.PrinterInfo();
  info.connType = 'usb';
  info.address = sim.address;
  const [printer, authInfo] = await finder.connectPrinter(info);
  return { printer: await printer, authInfo: await authInfo };
}

module.exports = { Sim, connect, catalogue, simScript };
