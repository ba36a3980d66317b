'use strict';
// start and cancel over the stand-in sheet: argument checks, refusals, how a finished session settles the
// promise, cancelling, and a late completion of a cancelled session meeting the session that replaced it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testModule, settle } = require('./support');

const addon = require(testModule);
const controls = addon.__test;
const WEB = controls.domains.webAuthenticationSession;
const AUTHORIZATION = controls.domains.authorization;
const AUTH_URL = 'https://id.example/authorize?client_id=q7&state=xyz';

// Whatever a failed test left running is cancelled, so the file still ends.
test.after(() => controls.reset());

function fresh() {
  controls.reset();
  controls.setAvailable({ ASWebAuthenticationSession: true });
}

test('start refuses bad arguments with a TypeError and no session', async (t) => {
  const cases = [[], ['https://id.example/'], ['https://id.example/', 5], [5, 'ostrel'], [null, undefined]];
  for (const args of cases) {
    await t.test(JSON.stringify(args), () => {
      fresh();
      let returned = 'not called';
      assert.throws(() => {
        returned = addon.start(...args);
      }, { name: 'TypeError', message: 'start(url, callbackScheme) expects two strings' });
      assert.equal(returned, 'not called');
      assert.deepEqual(controls.given().sessions, []);
    });
  }
});

test('start rejects before any sheet', async (t) => {
  const cases = [
    { name: 'class unavailable', available: false, url: AUTH_URL, message: 'ASWebAuthenticationSession is unavailable' },
    ...['', 'not a url', 'https://id.example/a b', 'https://id.example/%zz', 'https://id.example/%4', 'https://a/#x#y',
      '1https://id.example/', 'ht!tp://id.example/', 'https://id.example/[x]', 'https://ид.example/', 'https://a/"q"',
      'https://a/{x}', 'https://a/\\x'].map((url) => (
      { name: `invalid URL ${JSON.stringify(url)}`, available: true, url, message: 'authorization url is not a valid URL' })),
  ];
  for (const { name, available, url, message } of cases) {
    await t.test(name, async () => {
      fresh();
      controls.setAvailable({ ASWebAuthenticationSession: available });
      const outcome = await settle(addon.start(url, 'ostrel'));
      assert.equal(outcome.rejected?.message, message);
      assert.equal(outcome.rejected.canceled, undefined);
      assert.deepEqual(controls.given().sessions, []);
    });
  }
});

test('URL texts the platform takes as URLs reach the sheet', async (t) => {
  for (const url of ['https://[::1]:8443/authorize?a=%20b#frag', 'relative/path?x=1', 'mailto:user@id.example',
    'https://id.example/a;b=c/@d!$&\'()*+,~']) {
    await t.test(url, async () => {
      fresh();
      controls.nextSession({ callbackUrl: 'ostrel://callback?code=1' });
      assert.equal(await addon.start(url, 'ostrel'), 'ostrel://callback?code=1');
      assert.equal(controls.given().sessions[0].url, url);
    });
  }
});

test('the sheet is given the URL, the scheme, an ephemeral browser session and an anchor', async () => {
  fresh();
  controls.nextSession({ callbackUrl: 'ostrel://callback?code=1' });
  await addon.start(AUTH_URL, 'ostrel');
  assert.deepEqual(controls.given().sessions, [
    { url: AUTH_URL, callbackScheme: 'ostrel', ephemeral: true, anchor: true, started: true, canceled: false },
  ]);
});

test('a finished session settles the promise', async (t) => {
  const cases = [
    { name: 'callback', plan: { callbackUrl: 'ostrel://callback?code=a' }, resolved: 'ostrel://callback?code=a' },
    {
      name: 'callback with an error still resolves',
      plan: { callbackUrl: 'ostrel://callback?code=b', error: { domain: WEB, code: 1, description: 'gone' } },
      resolved: 'ostrel://callback?code=b',
    },
    { name: 'echo', plan: { echo: true }, resolved: 'ostrel://callback?code=test&state=xyz' },
    {
      name: 'echo without a state',
      plan: { echo: true },
      url: 'https://id.example/authorize?states=1#state=2',
      resolved: 'ostrel://callback?code=test&state=',
    },
    { name: 'later, from the delay', plan: { callbackUrl: 'ostrel://c', delayMs: 20 }, resolved: 'ostrel://c' },
    {
      name: 'platform error',
      plan: { error: { domain: WEB, code: 2, description: 'Сеть недоступна' } },
      rejected: { message: 'Сеть недоступна', canceled: false },
    },
    {
      name: 'error with an empty description',
      plan: { error: { domain: WEB, code: 3, description: '' } },
      rejected: { message: 'authentication session failed', canceled: false },
    },
    {
      name: 'the user cancelled',
      plan: { error: { domain: WEB, code: 1, description: 'Canceled.' } },
      rejected: { message: 'Canceled.', canceled: true },
    },
    {
      name: 'code 1 of another domain is no cancel',
      plan: { error: { domain: AUTHORIZATION, code: 1, description: 'other' } },
      rejected: { message: 'other', canceled: false },
    },
    { name: 'neither URL nor error', plan: {}, rejected: { message: 'authentication session failed', canceled: false } },
    {
      name: 'empty callback URL counts as none',
      plan: { callbackUrl: '', error: { domain: WEB, code: 9, description: 'x' } },
      rejected: { message: 'x', canceled: false },
    },
  ];
  for (const { name, plan, url = AUTH_URL, resolved, rejected } of cases) {
    await t.test(name, async () => {
      fresh();
      controls.nextSession(plan);
      const outcome = await settle(addon.start(url, 'ostrel'));
      if (resolved !== undefined) {
        assert.equal(outcome.resolved, resolved);
      } else {
        assert.ok(outcome.rejected instanceof Error);
        assert.deepEqual({ message: outcome.rejected.message, canceled: outcome.rejected.canceled }, rejected);
      }
    });
  }
});

test('a refused start rejects and leaves nothing running', async () => {
  fresh();
  controls.nextSession({ refuseStart: true });
  const outcome = await settle(addon.start(AUTH_URL, 'ostrel'));
  assert.equal(outcome.rejected?.message, 'authentication session refused to start');
  assert.equal(outcome.rejected.canceled, undefined);
  assert.equal(addon.cancel(), undefined);
  assert.equal(controls.given().sessions[0].canceled, false);
});

test('cancel', async (t) => {
  await t.test('with no running session does nothing', () => {
    fresh();
    assert.equal(addon.cancel(), undefined);
    assert.deepEqual(controls.given().sessions, []);
  });
  await t.test('rejects the running session as cancelled', async () => {
    fresh();
    controls.nextSession({ waitForCancel: true });
    const running = settle(addon.start(AUTH_URL, 'ostrel'));
    assert.equal(addon.cancel(), undefined);
    const outcome = await running;
    assert.equal(outcome.rejected?.canceled, true);
    assert.equal(controls.given().sessions[0].canceled, true);
  });
  await t.test('after the session ended does nothing', async () => {
    fresh();
    controls.nextSession({ callbackUrl: 'ostrel://done' });
    assert.equal(await addon.start(AUTH_URL, 'ostrel'), 'ostrel://done');
    addon.cancel();
    assert.equal(controls.given().sessions[0].canceled, false);
  });
});

test('a second start cancels the running session', async () => {
  fresh();
  controls.nextSession({ waitForCancel: true });
  controls.nextSession({ waitForCancel: true });
  const first = settle(addon.start(AUTH_URL, 'ostrel'));
  const second = settle(addon.start(AUTH_URL, 'other'));
  assert.equal((await first).rejected?.canceled, true);
  assert.deepEqual(controls.given().sessions.map((s) => s.canceled), [true, false]);
  addon.cancel();
  assert.deepEqual(controls.given().sessions.map((s) => s.canceled), [true, true]);
  assert.equal((await second).rejected?.canceled, true);
});

test('a late completion of a cancelled session leaves the new session reachable by cancel', async (t) => {
  const latePlans = [
    { name: 'cancelled while waiting', plan: { waitForCancel: true } },
    { name: 'cancelled during its delay', plan: { callbackUrl: 'ostrel://old', delayMs: 60000 } },
  ];
  for (const { name, plan } of latePlans) {
    await t.test(name, async () => {
      fresh();
      controls.nextSession(plan);
      controls.nextSession({ waitForCancel: true });
      const old = settle(addon.start(AUTH_URL, 'ostrel'));
      addon.cancel();
      const replacement = settle(addon.start(AUTH_URL, 'ostrel'));
      // The old completion is settled only now, with the replacement already running.
      assert.equal((await old).rejected?.canceled, true);
      assert.equal(controls.given().sessions[1].canceled, false);
      addon.cancel();
      assert.equal(controls.given().sessions[1].canceled, true);
      assert.equal((await replacement).rejected?.canceled, true);
    });
  }
});
