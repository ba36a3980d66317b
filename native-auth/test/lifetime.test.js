'use strict';
// Nothing the add-on leaves behind keeps the runtime alive: once every promise has settled, node exits by itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { productionModule, testModule, runChild } = require('./support');

const WITH_CONTROLS = `
  const addon = require(process.env.MODULE);
  const c = addon.__test;
  c.setAvailable({ ASWebAuthenticationSession: true, ASAuthorizationAppleIDProvider: true,
                   ASAuthorizationController: true });
  const outcome = (p) => p.then((value) => 'resolved', (e) => (e.canceled ? 'canceled' : 'rejected'));
  c.nextSession({ callbackUrl: 'ostrel://callback?code=1', delayMs: 5 });
  c.nextSession({ waitForCancel: true });
  c.nextSession({ refuseStart: true });
  c.nextAppleSignIn({ credential: { identityToken: 't' }, delayMs: 5 });
  const results = [];
  outcome(addon.start('https://id.example/', 'ostrel')).then((first) => {
    results.push(first);
    const waiting = outcome(addon.start('https://id.example/', 'ostrel'));
    addon.cancel();
    return waiting;
  }).then((second) => {
    results.push(second);
    return outcome(addon.start('https://id.example/', 'ostrel'));
  }).then((third) => {
    results.push(third);
    return outcome(addon.appleSignIn('n'));
  }).then((apple) => {
    results.push(apple);
    process.on('exit', () => console.log(JSON.stringify(results)));
  });
`;

const ECHO = `
  const addon = require(process.env.MODULE);
  Promise.all([addon.start('https://id.example/?state=s', 'ostrel'), addon.appleSignIn()])
    .then(([url, apple]) => process.on('exit', () => console.log(JSON.stringify([url, apple.user]))));
`;

test('a child node exits by itself after every promise settles', async (t) => {
  const cases = [
    {
      name: 'callback, cancel, refused start and Apple sign-in',
      script: WITH_CONTROLS,
      module: testModule,
      env: {},
      output: ['resolved', 'canceled', 'rejected', 'resolved'],
    },
    {
      name: 'production module in echo mode',
      script: ECHO,
      module: productionModule,
      env: { Q7_NATIVE_AUTH_STANDIN: 'echo' },
      output: ['ostrel://callback?code=test&state=s', 'test'],
    },
  ];
  for (const { name, script, module, env, output } of cases) {
    await t.test(name, () => {
      const child = runChild(script, { module, env });
      assert.equal(child.signal, null, 'the child had to be stopped');
      assert.equal(child.status, 0, child.stderr);
      assert.deepEqual(child.output, output);
    });
  }
});
