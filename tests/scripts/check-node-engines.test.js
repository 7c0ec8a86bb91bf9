// scripts/check-node-engines.js: which engines ranges admit the oldest Node.js and npm we promise,
// and which locked packages it names.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { floors, problems, nameOf } = require('../../scripts/check-node-engines');

const FLOORS = { node: '18.19.0', npm: '9.2.0' };
const lockWith = (packages) => ({ lockfileVersion: 3, packages: { '': { name: 'root' }, ...packages } });
const nodeRange = (range) => lockWith({ 'node_modules/p': { version: '1.0.0', engines: { node: range } } });

// [range, admits node 18.19.0]
const NODE_RANGES = [
  ['>=18', true],
  ['>=18.19.0', true],
  ['>= 18.19.0', true],
  ['>=18.19.0 <19', true],
  ['>= 18.19.0 < 19.0.0', true],
  ['^18.19.0', true],
  ['^18.0.0 || >=20', true],
  ['^14.17.0 || ^16.13.0 || >=18.0.0', true],
  ['>=16.20 <17 || >=18.17', true],
  ['~18.19.0', true],
  ['~18', true],
  ['18', true],
  ['18.x', true],
  ['18.19.x', true],
  ['18.*', true],
  ['*', true],
  ['x', true],
  ['>=10', true],
  ['18.17 - 18.20', true],
  ['16 - 18', true],
  ['>=18.19.0-0', true],
  ['>=20', false],
  ['>=20.0.0', false],
  ['^20.0.0 || ^22.0.0 || >=24', false],
  ['>=18.20.0', false],
  ['>18.19.0', false],
  ['<18.19.0', false],
  ['^18.20', false],
  ['~18.18.0', false],
  ['18.18.x', false],
  ['19.x', false],
  ['16 - 18.18', false],
  ['18.20 - 20', false],
  ['>=16 <18 || >=20', false],
  ['node 18', false],
  ['eighteen', false],
];

for (const [range, admits] of NODE_RANGES) {
  test(`engines.node ${JSON.stringify(range)} ${admits ? 'admits' : 'refuses'} node 18.19.0`, () => {
    const found = problems(nodeRange(range), FLOORS);
    assert.equal(found.length, admits ? 0 : 1, found.join('\n'));
    if (!admits) assert.match(found[0], /^p@1\.0\.0 \(node_modules\/p\): engines\.node .* node 18\.19\.0$/);
  });
}

// [what, lock packages, the packages named, in order]
const LOCKS = [
  ['no engines at all', { 'node_modules/a': { version: '1.0.0' } }, []],
  ['an empty range', { 'node_modules/a': { version: '1.0.0', engines: { node: '' } } }, []],
  ['the old list form, which npm does not read', { 'node_modules/a': { engines: ['node >=20'] } }, []],
  ['only other engines', { 'node_modules/a': { engines: { vscode: '^1.80.0' } } }, []],
  ['a package that wants a newer node', { 'node_modules/playwright-core': { version: '1.65.1', engines: { node: '>=20' } } },
    ['playwright-core@1.65.1']],
  ['a package that wants a newer npm', { 'node_modules/a': { version: '2.0.0', engines: { npm: '>=10' } } }, ['a@2.0.0']],
  ['a range that is not text', { 'node_modules/a': { version: '1.0.0', engines: { node: 20 } } }, ['a@1.0.0']],
  ['a nested and a scoped package', {
    'node_modules/a': { version: '1.0.0', engines: { node: '>=14' } },
    'node_modules/a/node_modules/b': { version: '3.1.0', engines: { node: '>=20.9' } },
    'node_modules/@scope/c': { version: '0.1.0', engines: { node: '^20 || ^22' } },
    'node_modules/d': { version: '1.0.0', dev: true, optional: true, engines: { node: '>=21' } },
  }, ['b@3.1.0', '@scope/c@0.1.0', 'd@1.0.0']],
  ['both tools refused by one package', { 'node_modules/a': { version: '1.0.0', engines: { node: '>=22', npm: '>=10' } } },
    ['a@1.0.0', 'a@1.0.0']],
];

for (const [what, packages, named] of LOCKS) {
  test(`a lock with ${what} names ${named.length ? named.join(', ') : 'nothing'}`, () => {
    const found = problems(lockWith(packages), FLOORS);
    assert.deepEqual(found.map((line) => line.split(' ')[0]), named, found.join('\n'));
  });
}

test('the root entry is the promise itself, never a package to check', () => {
  const lock = { lockfileVersion: 3, packages: { '': { name: 'root', engines: { node: '>=99' } } } };
  assert.deepEqual(problems(lock, FLOORS), []);
});

test('a lock without packages (lockfileVersion 1) cannot be checked and says so', () => {
  const found = problems({ lockfileVersion: 1, dependencies: {} }, FLOORS);
  assert.equal(found.length, 1);
  assert.match(found[0], /lockfileVersion 2/);
});

// [package.json engines, floors it gives, or the error it raises]
const FLOOR_CASES = [
  [{ node: '>=18.19.0', npm: '>=9.2.0' }, { node: '18.19.0', npm: '9.2.0' }],
  [{ node: '^18.19 || >=20', npm: '>=9' }, { node: '18.19.0', npm: '9.0.0' }],
  [{ node: '18.19.0 - 22', npm: '9.2.x' }, { node: '18.19.0', npm: '9.2.0' }],
  [{ npm: '>=9.2.0' }, /engines\.node must be a version range/],
  [{ node: '>=18.19.0' }, /engines\.npm must be a version range/],
  [{ node: 'latest', npm: '>=9' }, /engines\.node must be a version range/],
  [{ node: '>=20 <18', npm: '>=9' }, /admits no version/],
];

for (const [engines, expected] of FLOOR_CASES) {
  test(`package.json engines ${JSON.stringify(engines)} give ${expected instanceof RegExp ? 'an error' : JSON.stringify(expected)}`, () => {
    if (expected instanceof RegExp) assert.throws(() => floors({ engines }), expected);
    else assert.deepEqual(floors({ engines }), expected);
  });
}

test('the project promises Debian 12\'s node 18.19.0 and npm 9.2.0, and its own lock keeps that promise', () => {
  const pkg = require('../../package.json');
  assert.deepEqual(floors(pkg), FLOORS);
  assert.deepEqual(problems(require('../../package-lock.json'), floors(pkg)), []);
});

const NAMES = [
  ['node_modules/a', 'a'],
  ['node_modules/@s/b', '@s/b'],
  ['node_modules/a/node_modules/@s/b', '@s/b'],
  ['packages/local', 'packages/local'],
];
for (const [key, name] of NAMES) {
  test(`lock key ${key} is package ${name}`, () => assert.equal(nameOf(key, {}), name));
}
