#!/usr/bin/env node
// Copies the page libraries the page serves into ui/vendor/ and builds ui/flags/<cc>.svg from
// the Twemoji flag set (a regional-indicator pair names its region). Idempotent: a file whose
// content is already in place is left untouched, so a second run only compares.

import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync, renameSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..');
const MODULES = join(UI, 'node_modules');

const VENDOR = [
  ['lightweight-charts/dist/lightweight-charts.standalone.production.js', 'lightweight-charts.js'],
  // the article sanitiser imports it as a module
  ['dompurify/dist/purify.es.mjs', 'purify.es.mjs'],
];

const REGIONAL_A = 0x1f1e6;

function writeIfChanged(path, data) {
  if (existsSync(path) && readFileSync(path).equals(data)) return false;
  const tmp = `${path}.tmp`;
  writeFileSync(tmp, data);
  renameSync(tmp, path);
  return true;
}

function regionCode(fileName) {
  const m = /^(1f1[ef][0-9a-f])-(1f1[ef][0-9a-f])\.svg$/.exec(fileName);
  if (!m) return null;
  const letters = [m[1], m[2]].map((hex) => parseInt(hex, 16) - REGIONAL_A);
  if (letters.some((n) => n < 0 || n > 25)) return null;
  return letters.map((n) => String.fromCharCode(97 + n)).join('');
}

function main() {
  if (!existsSync(MODULES)) {
    console.error('prepare-assets: ui/node_modules is missing; run npm ci in ui/ first');
    process.exit(1);
  }
  const vendorDir = join(UI, 'vendor');
  mkdirSync(vendorDir, { recursive: true });
  let changed = 0;
  for (const [from, to] of VENDOR) {
    if (writeIfChanged(join(vendorDir, to), readFileSync(join(MODULES, from)))) changed += 1;
  }

  const twemoji = join(MODULES, '@twemoji', 'svg');
  const flagsDir = join(UI, 'flags');
  mkdirSync(flagsDir, { recursive: true });
  let flags = 0;
  for (const name of readdirSync(twemoji)) {
    const cc = regionCode(name);
    if (!cc) continue;
    flags += 1;
    if (writeIfChanged(join(flagsDir, `${cc}.svg`), readFileSync(join(twemoji, name)))) changed += 1;
  }
  if (flags === 0) {
    console.error('prepare-assets: no flag images found in @twemoji/svg');
    process.exit(1);
  }
  console.log(`prepare-assets: ${flags} flags, ${VENDOR.length} libraries, ${changed} file(s) updated`);
}

main();
