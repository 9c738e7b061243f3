// What a log that another replaced still holds: `setLog` called `switches` times, each time onto a
// new FIFO that gets `entries` log entries (`_test.throwNative`, one entry each); one FIFO in three
// is read at once, one is read after the next switch, and one is never read (its reader stays
// open). After the last switch and two idle seconds: the process's threads (/proc/self/status),
// its resident set, and the C library allocator's bytes in use (mallinfo2, where the test build
// has `_test.mallocInUse`), each against the figure before the first switch.
// Usage: node bench/tressolin_node/log_switch.js [build/out] [switches] [entries]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'out'));
const switches = Number(process.argv[3] || 300);
const entries = Number(process.argv[4] || 100);
process.env.TM_SOURCE_DIR = process.env.TM_SOURCE_DIR || path.join(__dirname, '..', '..');
const tressolin = require(path.join(outDir, 'tests', 'tressolin_testkit.node'));
const { _test } = tressolin;

function status(key) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(key));
  return Number(line.split(/\s+/)[1]);
}
const inUse = () => (_test.mallocInUse ? _test.mallocInUse() : NaN);

function drain(fd) {
  const block = Buffer.alloc(1 << 16);
  for (;;) {
    try {
      if (fs.readSync(fd, block) <= 0) return;
    } catch (e) {
      return;
    }
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'log-switch-'));
  const readers = [];
  try {
    const fifos = [...Array(switches).keys()].map((i) => path.join(dir, `${i}.fifo`));
    if (spawnSync('mkfifo', fifos).status !== 0) throw new Error('mkfifo failed');
    tressolin.setLog('/dev/null');
    const before = { threads: status('Threads:'), rss: status('VmRSS:'), heap: inUse() };
    let later = null;
    const started = Date.now();
    for (let i = 0; i < switches; ++i) {
      const fifo = fifos[i];
      const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      readers.push(reader);
      tressolin.setLog(fifo);
      if (later !== null) drain(later);
      for (let e = 0; e < entries; ++e) {
        try { _test.throwNative('runtime', `switch ${i} entry ${e} ` + 'x'.repeat(200)); } catch (x) {}
      }
      later = null;
      if (i % 3 === 0) drain(reader);
      else if (i % 3 === 1) later = reader;
    }
    tressolin.setLog('/dev/null');
    const switched = Date.now() - started;
    if (later !== null) drain(later);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const after = { threads: status('Threads:'), rss: status('VmRSS:'), heap: inUse() };
    console.log(JSON.stringify({
      switches, entries, switchedMs: switched,
      threads: [before.threads, after.threads],
      rssKiB: [before.rss, after.rss],
      heapBytes: [before.heap, after.heap],
    }));
  } finally {
    for (const fd of readers) fs.closeSync(fd);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
