'use strict';
// Where the built modules are (CTest passes their paths) and how to run a script in a child node process.
const { spawnSync } = require('node:child_process');

const productionModule = process.env.NATIVE_AUTH_MODULE;
const testModule = process.env.NATIVE_AUTH_TEST_MODULE;
if (!productionModule || !testModule) {
  throw new Error('NATIVE_AUTH_MODULE and NATIVE_AUTH_TEST_MODULE must name the built modules');
}

// Runs `script` in a fresh node with the module path in MODULE; the script prints one JSON line.
// The time limit only stops a child that would otherwise hang the run; nothing is measured.
function runChild(script, { module = productionModule, env = {} } = {}) {
  const childEnv = { ...process.env, MODULE: module, ...env };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  const result = spawnSync(process.execPath, ['-e', script], { env: childEnv, encoding: 'utf8', timeout: 120000 });
  return {
    status: result.status,
    signal: result.signal,
    stderr: result.stderr,
    output: result.stdout.trim() ? JSON.parse(result.stdout.trim().split('\n').pop()) : undefined,
  };
}

// The settled state of a promise, for tables that expect either outcome.
async function settle(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error };
  }
}

module.exports = { productionModule, testModule, runChild, settle };
