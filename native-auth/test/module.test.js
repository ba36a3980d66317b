'use strict';
// The production module as the shell sees it: its exports, its symbols, and what it offers on this system.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { productionModule, testModule, runChild } = require('./support');

const FUNCTIONS = ['isAvailable', 'start', 'cancel', 'appleSignInAvailable', 'appleSignIn'];

test('exports', async (t) => {
  await t.test('production module exports exactly the five functions in order', () => {
    const addon = require(productionModule);
    assert.deepEqual(Object.keys(addon), FUNCTIONS);
    for (const name of FUNCTIONS) assert.equal(typeof addon[name], 'function', name);
  });
  await t.test('test module adds only the controls', () => {
    const addon = require(testModule);
    assert.deepEqual(Object.keys(addon), [...FUNCTIONS, '__test']);
  });
});

test('shared object', async (t) => {
  const dynamicSymbols = execFileSync('readelf', ['--dyn-syms', '--wide', productionModule], { encoding: 'utf8' });
  await t.test('defines only the Node-API registration entry points', () => {
    const defined = dynamicSymbols
      .split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter((f) => f.length >= 8 && /^\d+:$/.test(f[0]) && f[6] !== 'UND' && f[4] !== 'LOCAL')
      .map((f) => f[7].replace(/@.*$/, ''))
      .sort();
    assert.deepEqual(defined, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });
  await t.test('links neither node nor the sanitizers', () => {
    const needed = execFileSync('readelf', ['--dynamic', '--wide', productionModule], { encoding: 'utf8' })
      .split('\n')
      .filter((line) => line.includes('(NEEDED)'))
      .join('\n');
    assert.doesNotMatch(needed, /libnode|libasan|libubsan/);
    assert.doesNotMatch(dynamicSymbols, /__asan_|__ubsan_/);
  });
});

const PROBE = `
  const addon = require(process.env.MODULE);
  const outcome = (p) => p.then((value) => ({ value }), (e) => ({ message: e.message, code: e.code }));
  Promise.all([
    outcome(addon.start('https://id.example/authorize?client_id=q7&state=' + process.env.STATE + '#top', 'ostrel')),
    outcome(addon.appleSignIn('nonce')),
  ]).then(([web, apple]) => console.log(JSON.stringify({
    isAvailable: addon.isAvailable(), appleSignInAvailable: addon.appleSignInAvailable(), web, apple })));
`;

test('production module on this system', async (t) => {
  const cases = [
    {
      name: 'without the stand-in every class is absent',
      env: { Q7_NATIVE_AUTH_STANDIN: undefined, STATE: 's1' },
      expected: {
        isAvailable: false,
        appleSignInAvailable: false,
        web: { message: 'ASWebAuthenticationSession is unavailable' },
        apple: { message: 'Sign in with Apple is unavailable on this system', code: -1 },
      },
    },
    {
      name: 'an unknown stand-in mode is no stand-in',
      env: { Q7_NATIVE_AUTH_STANDIN: 'yes', STATE: 's1' },
      expected: {
        isAvailable: false,
        appleSignInAvailable: false,
        web: { message: 'ASWebAuthenticationSession is unavailable' },
        apple: { message: 'Sign in with Apple is unavailable on this system', code: -1 },
      },
    },
    {
      name: 'echo completes the session with the authorization state',
      env: { Q7_NATIVE_AUTH_STANDIN: 'echo', STATE: 'a%2Fb-42' },
      expected: {
        isAvailable: true,
        appleSignInAvailable: true,
        web: { value: 'ostrel://callback?code=test&state=a%2Fb-42' },
        apple: {
          value: {
            identityToken: 'test', authorizationCode: 'test', user: 'test', email: '', givenName: '', familyName: '',
          },
        },
      },
    },
  ];
  for (const { name, env, expected } of cases) {
    await t.test(name, () => {
      const child = runChild(PROBE, { env });
      assert.equal(child.status, 0, child.stderr);
      assert.deepEqual(child.output, expected);
    });
  }
});
