#!/usr/bin/env node
// Checks the attach snapshot against the front end's own terminal renderer:
// a stream written straight into xterm.js headless and the snapshot of the
// same stream written into a fresh one must show the same visible lines,
// cursor and modes.
//
//   node tools/snapshot_diff.mjs STREAM SNAPSHOT COLS ROWS
// Exit status 0 when they agree; the differences are printed otherwise.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/termscreen/xterm-oracle/oracle.js'));
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const [streamPath, snapshotPath, cols, rows] = process.argv.slice(2);
const C = Number(cols), R = Number(rows);

function make() {
  const t = new Terminal({ cols: C, rows: R, scrollback: 1000, allowProposedApi: true });
  t.loadAddon(new Unicode11Addon());
  t.unicode.activeVersion = '11';
  return t;
}
const write = (t, bytes) => new Promise((resolve) => t.write(bytes, resolve));

function view(t) {
  const buf = t.buffer.active;
  const lines = [];
  for (let y = 0; y < R; y++) lines.push(buf.getLine(buf.viewportY + y).translateToString(true));
  const m = t.modes;
  return {
    lines,
    cursor: [buf.cursorX, buf.cursorY],
    alt: buf.type === 'alternate',
    modes: {
      appCursor: m.applicationCursorKeysMode,
      appKeypad: m.applicationKeypadMode,
      paste: m.bracketedPasteMode,
      mouse: m.mouseTrackingMode,
    },
  };
}

const a = make(), b = make();
await write(a, fs.readFileSync(streamPath));
await write(b, fs.readFileSync(snapshotPath));
const va = view(a), vb = view(b);
let same = true;
for (let y = 0; y < R; y++) {
  if (va.lines[y] !== vb.lines[y]) {
    same = false;
    console.log(`line ${y}: stream ${JSON.stringify(va.lines[y])} snapshot ${JSON.stringify(vb.lines[y])}`);
  }
}
for (const k of ['cursor', 'alt', 'modes']) {
  if (JSON.stringify(va[k]) !== JSON.stringify(vb[k])) {
    same = false;
    console.log(`${k}: stream ${JSON.stringify(va[k])} snapshot ${JSON.stringify(vb[k])}`);
  }
}
console.log(same ? 'same' : 'different');
process.exit(same ? 0 : 1);
