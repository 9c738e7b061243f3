// The JavaScript printer module in use: its exports, printer error texts for a few codes (one with
// the caller's arguments), a PrinterInfo filled from JavaScript, a native failure mapped to its
// error class, and the library's log in this program's own output.
// Usage: node tressolin/node/examples/demo.js build/out
'use strict';
const path = require('node:path');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', '..', 'build', 'out'));
const tressolin = require(path.join(outDir, 'tressolinjs.node'));
const { QuilthawError, PrinterInfo } = tressolin;

console.log('exports:', Object.keys(tressolin).join(', '));
console.log(`error codes: ${Object.keys(QuilthawError.Error).length}, kOk = ${QuilthawError.Error.kOk}`);
for (const code of [QuilthawError.Error.kNoFilament, QuilthawError.Error.kHomingTimedOut, 1051, 5]) {
  const e = new QuilthawError(code);
  console.log(`  ${code}: [${e.title || '(no title)'}] ${e.message || '(no entry)'} (type ${e.type}, action ${e.action})`);
}
const mismatch = new QuilthawError(QuilthawError.Error.kPrintExtruderMismatch, {
  file_tool: 'Smart Extruder+', current_tool: 'Tough Extruder',
});
console.log(`  1048 with its arguments: ${mismatch.message}`);
try {
  new QuilthawError(1048);
} catch (e) {
  console.log(`  1048 without them: ${e.message.split('\n')[0]}`);
}

const info = new PrinterInfo();
info.uid = 'ab12:0007:DEMO';
info.address = 'tcp:127.0.0.1:9999';
info.name = 'Bench printer';
info.connType = 'network';
info.info = { firmware_version: { major: 2, minor: 4 } };
console.log('PrinterInfo:', JSON.stringify({ uid: info.uid, address: info.address, name: info.name, connType: info.connType, info: info.info }));
try {
  info.info = undefined;
} catch (e) {
  console.log(`  info = undefined refused: ${e.message.split('\n')[0]}`);
}

// The library's log written into this program's own standard output as it stands (a terminal, a
// pipe, a file the shell opened with `>>`): the entries made so far are replayed first (the failed
// 1048 above), then each new one as it is made.
console.log("setLog('/dev/stdout'), the library's log from here on in this output:");
tressolin.setLog('/dev/stdout');
try {
  new QuilthawError(1048, { file_tool: 'Smart Extruder+' });
} catch (e) {
  // Logged as it is thrown.
}
