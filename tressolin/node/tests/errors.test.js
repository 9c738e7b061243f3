// The error classes and the one mapping of native failures, thrown at a call or rejecting a Promise.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testkitPath, tempDir, logMessages } = require('./support');

const m = require(testkitPath);
const { _test } = m;

// [native failure, its text, class, message, logged text or null]
const kMapping = [
  ['disconnected', '', 'DisconnectedError', 'tressolin.DisconnectedError', null],
  ['notSupported', 'Unsupported method Ping for morvel version 1.0', 'MethodNotSupportedError', 'tressolin.MethodNotSupportedError', null],
  ['notSupported', 'x pavlet.auth.AuthRejectedException', 'MethodNotSupportedError', 'tressolin.MethodNotSupportedError', null],
  ['runtime', 'Traceback ...\npavlet.auth.AuthRejectedException: no', 'AuthRejectedError', 'tressolin.AuthRejectedError', null],
  ['runtime', 'pavlet.auth.AuthTimedOutException and pavlet.auth.UnauthorizedException', 'AuthTimedOutError', 'tressolin.AuthTimedOutError', null],
  ['runtime', 'pavlet.auth.AuthRejectedException pavlet.auth.AuthTimedOutException', 'AuthRejectedError', 'tressolin.AuthRejectedError', null],
  ['runtime', 'in the middle pavlet.auth.UnauthorizedException: nope', 'UnauthorizedError', 'tressolin.UnauthorizedError', null],
  ['runtime', 'pavlet.auth.AuthNoCloudException', 'AuthNoCloudError', 'tressolin.AuthNoCloudError', null],
  ['runtime', 'pavlet.auth.AuthRejected without the suffix', 'Error', 'pavlet.auth.AuthRejected without the suffix', 'pavlet.auth.AuthRejected without the suffix'],
  ['runtime', 'Action on disconnected connection', 'Error', 'Action on disconnected connection', 'Action on disconnected connection'],
  ['runtime', '', 'Error', '', ''],
  ['int', '', 'Error', 'No diagnostic information available.', 'No diagnostic information available.'],
];

function check(error, [kind, text, cls, message]) {
  const label = `${kind} ${JSON.stringify(text)}`;
  assert.ok(error instanceof Error, label);
  assert.strictEqual(error.constructor, cls === 'Error' ? Error : m[cls], label);
  assert.strictEqual(error.message, message, label);
}

test('each native failure maps to its class and message, thrown or rejected, and is logged only when plain', async (t) => {
  const file = path.join(tempDir(t), 'errors.log');
  m.setLog(file);
  for (const row of kMapping) {
    const [kind, text, , , logged] = row;
    const before = logMessages(file).length;
    let thrown;
    try { _test.throwNative(kind, text); } catch (e) { thrown = e; }
    check(thrown, row);
    const after = logMessages(file);
    assert.deepStrictEqual(after.slice(before), logged === null ? [] : [logged], `logged for ${kind} ${text}`);
    await assert.rejects(_test.reject(kind, text, 0), (e) => { check(e, row); return true; });
    await assert.rejects(_test.reject(kind, text, -1), (e) => { check(e, row); return true; });
  }
});

test('a Boost exception that is no standard exception gives its diagnostic information', () => {
  assert.throws(() => _test.throwNative('boostOnly', ''), (e) => e.constructor === Error && /BoostOnly/.test(e.message));
});

test('the classes are Errors named "Error"; a thrown one names its caller in the stack', () => {
  function callerOfTheBinding() { _test.throwNative('runtime', 'pavlet.auth.AuthRejectedException'); }
  assert.throws(callerOfTheBinding, (e) => {
    assert.ok(e instanceof m.AuthRejectedError && e instanceof Error);
    assert.strictEqual(String(e), 'Error: tressolin.AuthRejectedError');
    assert.match(e.stack, /callerOfTheBinding/);
    return true;
  });
  for (const name of ['DisconnectedError', 'MethodNotSupportedError', 'AuthRejectedError', 'AuthTimedOutError', 'UnauthorizedError', 'AuthNoCloudError']) {
    const e = new m[name]('text');
    assert.strictEqual(m[name].name, name);
    assert.strictEqual(e.name, 'Error');
    assert.strictEqual(e.message, 'text');
  }
});

test('the not-callable error says what it was given', () => {
  assert.strictEqual(_test.notCallable().message, 'undefined is not callable.');
  assert.strictEqual(_test.notCallable(5).message, '5 is not callable.');
  assert.strictEqual(_test.notCallable({}).message, '[object Object] is not callable.');
});
