#!/usr/bin/env node
// xterm.js headless, the front end's own terminal, as an outside reference.
//
//   node oracle.js state REQUEST.json
//     REQUEST: [{"rows": R, "cols": C, "scrollback": N, "chunks": [STEP, ...]}, ...]
//     STEP: "<base64>" (bytes to write) or {"resize": [ROWS, COLS]}.
//     For each case, runs the steps one after the other on a fresh terminal
//     (scrollback N, 0 when absent) and prints, after each step, one JSON
//     line with the terminal's state; with scrollback, "history" holds the
//     text of the rows above the screen, oldest first.
//   node oracle.js bench FILE ROWS COLS SCROLLBACK SECONDS
//     Feeds FILE again and again for about SECONDS and prints
//     {"bytes": B, "seconds": S, "mbps": N}.
'use strict';

const fs = require('fs');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

function makeTerminal(rows, cols, scrollback) {
  const term = new Terminal({ rows, cols, scrollback, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  return term;
}

function write(term, bytes) {
  return new Promise((resolve) => term.write(bytes, resolve));
}

function colour(cell, fg) {
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return 'd';
  const v = fg ? cell.getFgColor() : cell.getBgColor();
  if (fg ? cell.isFgRGB() : cell.isBgRGB()) {
    return `r${(v >> 16) & 255}.${(v >> 8) & 255}.${v & 255}`;
  }
  return `i${v}`;
}

function state(term) {
  const buf = term.buffer.active;
  const rows = [];
  const cell = buf.getNullCell();
  for (let y = 0; y < term.rows; y++) {
    const line = buf.getLine(buf.viewportY + y);
    const cells = [];
    for (let x = 0; x < term.cols; x++) {
      line.getCell(x, cell);
      const mode =
        (cell.isBold() ? 1 : 0) | (cell.isDim() ? 2 : 0) | (cell.isItalic() ? 4 : 0) |
        (cell.isUnderline() ? 8 : 0) | (cell.isInverse() ? 16 : 0);
      cells.push([cell.getChars(), cell.getWidth(), colour(cell, true), colour(cell, false), mode]);
    }
    rows.push({ wrapped: line.isWrapped, cells });
  }
  const history = [];
  for (let y = 0; y < buf.baseY; y++) history.push(buf.getLine(y).translateToString(true));
  const core = term._core;
  return {
    cursor: [buf.cursorY, buf.cursorX],
    alt: buf.type === 'alternate',
    hidden: !!core.coreService.isCursorHidden,
    cursorKeys: term.modes.applicationCursorKeysMode,
    keypad: term.modes.applicationKeypadMode,
    paste: term.modes.bracketedPasteMode,
    focus: term.modes.sendFocusMode,
    mouse: term.modes.mouseTrackingMode,
    encoding: core.coreMouseService.activeEncoding,
    rows,
    history,
  };
}

async function runState(requestFile) {
  const cases = JSON.parse(fs.readFileSync(requestFile, 'utf8'));
  const out = [];
  for (const req of cases) {
    const term = makeTerminal(req.rows, req.cols, req.scrollback || 0);
    for (const chunk of req.chunks) {
      if (typeof chunk === 'string') {
        await write(term, Buffer.from(chunk, 'base64'));
      } else {
        term.resize(chunk.resize[1], chunk.resize[0]);
      }
      out.push(JSON.stringify(state(term)));
    }
    term.dispose();
  }
  process.stdout.write(out.join('\n') + '\n');
}

async function runBench(file, rows, cols, scrollback, seconds) {
  const data = new Uint8Array(fs.readFileSync(file));
  const term = makeTerminal(rows, cols, scrollback);
  await write(term, data);  // warm up
  let bytes = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() - start < limit) {
    await write(term, data);
    bytes += data.length;
  }
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ bytes, seconds: secs, mbps: bytes / secs / 1e6 }) + '\n');
}

const [mode, ...args] = process.argv.slice(2);
const run =
  mode === 'state' ? runState(args[0])
  : mode === 'bench' ? runBench(args[0], +args[1], +args[2], +args[3], +args[4])
  : Promise.reject(new Error('usage: oracle.js state REQUEST.json | bench FILE ROWS COLS SCROLLBACK SECONDS'));
run.catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
