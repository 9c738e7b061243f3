// Shared by the module's tests: where the built addons are, temporary log files, child processes.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const outDir = process.env.TM_OUT_DIR || path.join(__dirname, '..', '..', '..', 'build', 'out');
const addonPath = path.join(outDir, 'tressolinjs.node');
const electronAddonPath = path.join(outDir, 'tressolinjs_electron.node');
// The module with native test hooks under `_test` (tests only).
const testkitPath = path.join(outDir, 'tests', 'tressolin_testkit.node');

// A fresh temporary directory, removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tressolin-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The messages of the error entries of an on-disk log file (an entry: blank line, "file:line:
// severity", function, time, message lines).
function logMessages(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const header = /^\S+:\d+: (error|info|spam)$/;
  const starts = (i) => lines[i] === '' && i + 1 < lines.length && header.test(lines[i + 1]);
  const messages = [];
  for (let i = 0; i < lines.length; ++i) {
    if (!starts(i)) continue;
    let j = i + 4;
    const body = [];
    for (; j < lines.length && !starts(j); ++j) body.push(lines[j]);
    while (body.length > 1 && body[body.length - 1] === '') body.pop();
    messages.push(body.join('\n'));
    i = j - 1;
  }
  return messages;
}

// Runs `source` in a new Node.js process (the addon paths in ADDON and TESTKIT); returns
// { status, stdout, stderr, ms }.
function childEnv() {
  return { ...process.env, ADDON: addonPath, TESTKIT: testkitPath };
}

function runChild(source, { cwd, timeout = 20000, nodeArgs = [] } = {}) {
  const started = Date.now();
  const result = spawnSync(process.execPath, [...nodeArgs, '-e', source], {
    cwd,
    timeout,
    encoding: 'utf8',
    env: childEnv(),
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, ms: Date.now() - started };
}

// runChild for a child that needs the parent's loop to go on meanwhile (the parent answers it).
// `stdout`: a descriptor for the child's standard output instead of a pipe to this process.
function runChildAsync(source, { timeout = 20000, nodeArgs = [], stdout: out = 'pipe' } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...nodeArgs, '-e', source],
      { env: childEnv(), stdio: ['ignore', out, 'pipe'] });
    let stdout = '';
    let stderr = '';
    if (child.stdout) child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ms: Date.now() - started, endedAt: Date.now() });
    });
  });
}

module.exports = { addonPath, electronAddonPath, testkitPath, tempDir, logMessages, runChild, runChildAsync };
