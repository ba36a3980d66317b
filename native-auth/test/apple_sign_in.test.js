'use strict';
// appleSignIn over the stand-in controller: availability, the one-at-a-time rule, the request it makes, and how
// each credential or error settles the promise.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testModule, settle } = require('./support');

const addon = require(testModule);
const controls = addon.__test;
const AUTHORIZATION = controls.domains.authorization;
const WEB = controls.domains.webAuthenticationSession;
const FULL = {
  identityToken: 'eyJ.token', authorizationCode: 'c0de', user: '000123.abc', email: 'anna@id.example',
  givenName: 'Анна', familyName: 'Петрова',
};

test.after(() => controls.reset());

function fresh(available = { ASAuthorizationAppleIDProvider: true, ASAuthorizationController: true }) {
  controls.reset();
  controls.setAvailable(available);
}

test('availability', async (t) => {
  const cases = [
    { provider: true, controller: true, available: true, runs: true },
    { provider: true, controller: false, available: false, runs: true },
    { provider: false, controller: true, available: false, runs: false },
    { provider: false, controller: false, available: false, runs: false },
  ];
  for (const { provider, controller, available, runs } of cases) {
    await t.test(`provider ${provider}, controller ${controller}`, async () => {
      fresh({ ASAuthorizationAppleIDProvider: provider, ASAuthorizationController: controller });
      assert.equal(addon.appleSignInAvailable(), available);
      controls.nextAppleSignIn({ credential: FULL });
      const outcome = await settle(addon.appleSignIn());
      if (runs) {
        assert.deepEqual(outcome.resolved, FULL);
      } else {
        assert.equal(outcome.rejected?.message, 'Sign in with Apple is unavailable on this system');
        assert.equal(outcome.rejected.code, -1);
        assert.equal('canceled' in outcome.rejected, false);
        assert.deepEqual(controls.given().appleRequests, []);
      }
    });
  }
});

test('a sign-in while another runs is rejected at once and the running one goes on', async () => {
  fresh();
  controls.nextAppleSignIn({ credential: FULL, delayMs: 20 });
  controls.nextAppleSignIn({ credential: { ...FULL, user: 'later' } });
  const running = addon.appleSignIn('n1');
  const second = await settle(addon.appleSignIn('n2'));
  assert.equal(second.rejected?.message, 'Sign in with Apple is already in progress');
  assert.equal(second.rejected.code, -2);
  assert.deepEqual(await running, FULL);
  assert.equal(controls.given().appleRequests.length, 1);
  // Once settled, the next sign-in runs.
  assert.equal((await addon.appleSignIn()).user, 'later');
});

test('the request asks for the full name and e-mail, with a nonce only for a non-empty string', async (t) => {
  const cases = [
    { name: 'string', args: ['n-0nce'], nonce: 'n-0nce' },
    { name: 'Cyrillic string', args: ['нонс'], nonce: 'нонс' },
    { name: 'empty string', args: [''], nonce: null },
    { name: 'number', args: [42], nonce: null },
    { name: 'object', args: [{}], nonce: null },
    { name: 'no argument', args: [], nonce: null },
  ];
  for (const { name, args, nonce } of cases) {
    await t.test(name, async () => {
      fresh();
      controls.nextAppleSignIn({ credential: FULL });
      await addon.appleSignIn(...args);
      assert.deepEqual(controls.given().appleRequests,
        [{ nonce, scopes: ['fullName', 'email'], anchor: true, performed: true }]);
    });
  }
});

test('a finished sign-in settles the promise', async (t) => {
  const cases = [
    { name: 'full credential', plan: { credential: FULL }, resolved: FULL },
    {
      name: 'user who shares no name or e-mail',
      plan: { credential: { identityToken: 't', authorizationCode: 'c', user: 'u' } },
      resolved: { identityToken: 't', authorizationCode: 'c', user: 'u', email: '', givenName: '', familyName: '' },
    },
    {
      name: 'authorization code that is not UTF-8',
      plan: { credential: { ...FULL, authorizationCode: Buffer.from([0x63, 0xff]) } },
      resolved: { ...FULL, authorizationCode: '' },
    },
    {
      name: 'multi-byte token',
      plan: { credential: { ...FULL, identityToken: Buffer.from('токен✓𝄞', 'utf8') } },
      resolved: { ...FULL, identityToken: 'токен✓𝄞' },
    },
    ...[
      ['invalid byte', [0x61, 0xff]], ['truncated sequence', [0xd0]], ['overlong form', [0xc0, 0xaf]],
      ['surrogate', [0xed, 0xa0, 0x80]], ['past U+10FFFF', [0xf4, 0x90, 0x80, 0x80]],
    ].map(([what, bytes]) => ({
      name: `identity token not UTF-8: ${what}`,
      plan: { credential: { ...FULL, identityToken: Buffer.from(bytes) } },
      rejected: { message: 'Apple did not return an identity token', canceled: false, code: 0 },
    })),
    {
      name: 'no identity token',
      plan: { credential: { ...FULL, identityToken: undefined } },
      rejected: { message: 'Apple did not return an identity token', canceled: false, code: 0 },
    },
    {
      name: 'another credential type',
      plan: { otherCredential: true },
      rejected: { message: 'unexpected credential type', canceled: false, code: 0 },
    },
    {
      name: 'the user cancelled',
      plan: { error: { domain: AUTHORIZATION, code: 1001, description: 'Отменено' } },
      rejected: { message: 'Отменено', canceled: true, code: 1001 },
    },
    {
      name: 'code 1001 of another domain is no cancel',
      plan: { error: { domain: WEB, code: 1001, description: 'x' } },
      rejected: { message: 'x', canceled: false, code: 1001 },
    },
    {
      name: 'another code with an empty description',
      plan: { error: { domain: AUTHORIZATION, code: 1004, description: '' } },
      rejected: { message: 'Sign in with Apple failed', canceled: false, code: 1004 },
    },
  ];
  for (const { name, plan, resolved, rejected } of cases) {
    await t.test(name, async () => {
      fresh();
      controls.nextAppleSignIn(plan);
      const outcome = await settle(addon.appleSignIn());
      if (resolved) {
        assert.deepEqual(Object.keys(outcome.resolved),
          ['identityToken', 'authorizationCode', 'user', 'email', 'givenName', 'familyName']);
        assert.deepEqual(outcome.resolved, resolved);
      } else {
        assert.ok(outcome.rejected instanceof Error);
        const { message, canceled, code } = outcome.rejected;
        assert.deepEqual({ message, canceled, code }, rejected);
      }
    });
  }
});
