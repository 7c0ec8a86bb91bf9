#!/usr/bin/env node
// Every package that package-lock.json locks must run on the oldest Node.js and npm we promise:
// Debian 12's, which scripts/setup.sh installs on a machine without Node. The project's own
// machines carry newer ones, so npm there never complains about a package that a fresh Debian 12
// cannot run. The promise is written once, as the lower bounds of package.json's "engines".
//   node scripts/check-node-engines.js [package.json] [package-lock.json]
// Exits 0 when every locked package's engines admit those versions, 1 naming each one that does
// not (or when the files cannot be read).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const TOOLS = ['node', 'npm'];
// As npm's own engine check (npm-install-checks) reads a range: a pre-release may satisfy it.
const RANGE_OPTIONS = { includePrerelease: true };

function loadSemver() {
  try {
    return require('semver');
  } catch {
    throw new Error('the npm package semver is missing: run scripts/setup.sh (npm ci)');
  }
}

// The oldest version of each tool the project promises: the lowest version package.json's
// engines range admits, e.g. ">=18.19.0" gives 18.19.0.
function floors(pkg, semver = loadSemver()) {
  const engines = (pkg && pkg.engines) || {};
  const result = {};
  for (const tool of TOOLS) {
    const range = engines[tool];
    if (typeof range !== 'string' || semver.validRange(range) === null) {
      throw new Error(`package.json's engines.${tool} must be a version range (it is ${JSON.stringify(range)})`);
    }
    const lowest = semver.minVersion(range);
    if (lowest === null) throw new Error(`package.json's engines.${tool} "${range}" admits no version`);
    result[tool] = lowest.version;
  }
  return result;
}

// The package's own name for a lock key: node_modules/a/node_modules/@s/b is @s/b.
function nameOf(key, entry) {
  if (entry && typeof entry.name === 'string') return entry.name;
  const marker = 'node_modules/';
  const at = key.lastIndexOf(marker);
  return at < 0 ? key : key.slice(at + marker.length);
}

// One line for every locked package whose engines refuse a floor. A package without engines, or
// with the old list form that npm no longer reads, runs anywhere as far as npm is concerned; a
// range semver cannot read admits nothing, as npm treats it.
function problems(lock, floorVersions, semver = loadSemver()) {
  if (!lock || typeof lock !== 'object' || typeof lock.packages !== 'object' || lock.packages === null) {
    return ['package-lock.json has no "packages" (lockfileVersion 2 or later records engines): run npm install'];
  }
  const found = [];
  for (const [key, entry] of Object.entries(lock.packages)) {
    if (key === '' || !entry || typeof entry !== 'object') continue;
    const engines = entry.engines;
    if (!engines || typeof engines !== 'object' || Array.isArray(engines)) continue;
    for (const tool of TOOLS) {
      const range = engines[tool];
      if (range === undefined || range === '') continue;
      const readable = typeof range === 'string' && semver.validRange(range, RANGE_OPTIONS) !== null;
      if (readable && semver.satisfies(floorVersions[tool], range, RANGE_OPTIONS)) continue;
      const version = entry.version ? `@${entry.version}` : '';
      const why = readable ? 'does not admit' : 'is no range semver reads, so npm refuses';
      found.push(`${nameOf(key, entry)}${version} (${key}): engines.${tool} ${JSON.stringify(range)} ${why} ${tool} ${floorVersions[tool]}`);
    }
  }
  return found;
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
}

function main(argv) {
  const pkgFile = argv[0] || path.join(ROOT, 'package.json');
  const lockFile = argv[1] || path.join(ROOT, 'package-lock.json');
  try {
    const semver = loadSemver();
    const lowest = floors(readJson(pkgFile), semver);
    const lock = readJson(lockFile);
    const found = problems(lock, lowest, semver);
    const promise = TOOLS.map((t) => `${t} ${lowest[t]}`).join(' and ');
    if (found.length) {
      for (const line of found) console.error(`check-node-engines: ${line}`);
      console.error(`check-node-engines: FAILED: ${found.length} locked package(s) refuse ${promise}, the oldest ` +
        `versions package.json's engines promise (Debian 12's); lock releases that admit them`);
      return 1;
    }
    const count = Object.keys(lock.packages).filter((k) => k !== '').length;
    console.log(`check-node-engines: all ${count} locked packages admit ${promise}`);
    return 0;
  } catch (e) {
    console.error(`check-node-engines: ${e.message}`);
    return 1;
  }
}

module.exports = { floors, problems, nameOf };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
