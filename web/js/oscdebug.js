// A developer's overlay on a terminal view: the OSC sequences the session's
// programs send, newest first, each decoded into what it means for the
// agent-signal conventions (prompt marks, progress, user variables, a private
// JSON signal). Made by the terminal view when `ombrel.oscdebug` is "1".

export const MAX_ROWS = 200;
const SKIPPED = new Set(['0', '1', '2', '8', '52']);
const COLOURS = { working: '#e5b567', idle: '#8fbf7f', ok: '#8fbf7f', error: '#e07a6f', input: '#7ca7d8' };

const STYLE = `
.osc-dbg { position: absolute; top: 6px; right: 6px; z-index: 30; width: min(46%, 440px); max-height: 60%; display: flex; flex-direction: column;
  font: 11px/1.35 ui-monospace, monospace; color: #dcdcdc; background: rgba(16, 18, 22, 0.8); border: 1px solid rgba(255, 255, 255, 0.18);
  border-radius: 8px; box-shadow: 0 4px 16px rgba(0, 0, 0, 0.4); backdrop-filter: blur(3px); opacity: 0.8; }
.osc-dbg.collapsed .osc-dbg-body { display: none; }
.osc-dbg-head { display: flex; gap: 6px; align-items: center; padding: 3px 6px; border-bottom: 1px solid rgba(255, 255, 255, 0.12); }
.osc-dbg-head button { margin-left: auto; font: inherit; color: inherit; background: none; border: 1px solid rgba(255, 255, 255, 0.2); border-radius: 4px; padding: 0 5px; cursor: pointer; }
.osc-dbg-head button + button { margin-left: 0; }
.osc-dbg-body { overflow: auto; padding: 3px 6px; }
.osc-dbg-row { display: grid; grid-template-columns: auto auto 1fr; gap: 0 6px; padding: 1px 0; border-bottom: 1px solid rgba(255, 255, 255, 0.06); }
.osc-dbg-osc { color: #9aa4b1; }
.osc-dbg-term { color: #7d8590; }
.osc-dbg-raw { grid-column: 1 / -1; color: #7d8590; word-break: break-all; }
${Object.entries(COLOURS).map(([st, c]) => `.osc-dbg-row.st-${st} .osc-dbg-mean { color: ${c}; }`).join('\n')}
`;

let styled = false;
function addStyle(doc) {
  if (styled) return;
  styled = true;
  const s = doc.createElement('style');
  s.textContent = STYLE;
  doc.head.append(s);
}

function mk(doc, tag, cls, text) {
  const n = doc.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  return n;
}

/** Every complete OSC of one payload: {text, term: 'BEL' | 'ST'}; one cut at the end ends the scan. */
export function scanOsc(bytes) {
  const out = [];
  const dec = new TextDecoder();
  let i = 0;
  const n = bytes.length;
  while (i < n - 1) {
    if (bytes[i] !== 0x1b || bytes[i + 1] !== 0x5d) { i += 1; continue; }
    let j = i + 2;
    let end = -1;
    let term = null;
    for (; j < n; j += 1) {
      if (bytes[j] === 0x07) { end = j; term = 'BEL'; break; }
      if (bytes[j] === 0x1b && j + 1 < n && bytes[j + 1] === 0x5c) { end = j; term = 'ST'; break; }
    }
    if (end < 0) break;
    out.push({ text: dec.decode(bytes.subarray(i + 2, end)), term });
    i = end + (term === 'ST' ? 2 : 1);
  }
  return out;
}

/** The raw text shown for an OSC: controls written out. */
export function rawText(text, term) {
  const body = [...text].map((ch) => {
    const c = ch.codePointAt(0);
    if (c === 0x1b) return '\\e';
    if (c === 0x07) return '\\a';
    if (c < 0x20 || c === 0x7f) return `\\x${c.toString(16).padStart(2, '0')}`;
    return ch;
  }).join('');
  return `\\e]${body}${term === 'BEL' ? '\\a' : '\\e\\'}`;
}

function b64Text(v) {
  const bin = atob(v);
  return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
}

function promptMark(rest) {
  const [letter, ...fields] = rest.split(';');
  const kv = {};
  const plain = [];
  for (const f of fields) {
    const at = f.indexOf('=');
    if (at >= 0) kv[f.slice(0, at)] = f.slice(at + 1);
    else plain.push(f);
  }
  let mean;
  let state = null;
  switch (letter) {
    case 'A': mean = 'prompt-start (ready/idle)'; state = 'idle'; break;
    case 'B': mean = 'command/input-start'; state = 'input'; break;
    case 'C': {
      mean = 'output-start (working)';
      state = 'working';
      let cmd = null;
      if (kv.cmdline_url !== undefined) {
        try { cmd = decodeURIComponent(kv.cmdline_url); } catch { cmd = kv.cmdline_url; }
      } else if (kv.cmdline !== undefined) cmd = kv.cmdline;
      if (cmd !== null) mean += ` — cmd: ${cmd}`;
      break;
    }
    case 'D':
      if (!plain.length) { mean = 'command done (no exit code)'; state = 'idle'; } else { mean = `command done, exit ${plain[0]}`; state = plain[0] === '0' ? 'ok' : 'error'; }
      break;
    case 'E': mean = `explicit command line: ${kv.cmdline ?? plain[0] ?? fields.join(';')}`; break;
    case 'P': mean = `property ${fields.join(' ')}`; break;
    default: mean = `prompt marker ${letter}${fields.length ? `;${fields.join(';')}` : ''}`;
  }
  if (kv.aid !== undefined) mean += `  [aid=${kv.aid}]`;
  return { mean, state };
}

/** What one OSC text means: {num, mean, state}. */
export function decodeOsc(text) {
  const at = text.indexOf(';');
  const num = at < 0 ? text : text.slice(0, at);
  const rest = at < 0 ? '' : text.slice(at + 1);
  if (num === '133' || num === '633') return { num, ...promptMark(rest) };
  if (num === '9') {
    const f = rest.split(';');
    if (f[0] !== '4') return { num, mean: `OSC 9 ${rest}`, state: null };
    const words = { 0: 'clear', 1: `normal ${f[2] ?? ''}%`, 2: 'ERROR', 3: 'indeterminate (busy)' };
    const st = f[1];
    return { num, mean: `progress: ${Object.hasOwn(words, st) ? words[st] : f.slice(1).join(';')}`, state: st === '2' ? 'error' : st === '1' || st === '3' ? 'working' : null };
  }
  if (num === '7') return { num, mean: `cwd = ${rest}`, state: null };
  if (num === '1337') {
    const m = /^SetUserVar=([^,]*),(.*)$/s.exec(rest);
    if (!m) return { num, mean: `iTerm2 ${rest}`, state: null };
    let value = m[2];
    try { value = b64Text(m[2]); } catch { value = m[2]; }
    return { num, mean: `SetUserVar ${m[1]} = ${value}`, state: value.includes('working') ? 'working' : value.includes('input') ? 'input' : null };
  }
  if (num === '9999') {
    let obj = null;
    try { obj = JSON.parse(rest); } catch {
      try { obj = JSON.parse(b64Text(rest)); } catch { obj = null; }
    }
    if (obj === null || typeof obj !== 'object') return { num, mean: `private (undecodable): ${rest}`, state: null };
    const s = String(obj.state ?? '');
    const state = s.includes('work') ? 'working' : s.includes('input') ? 'input' : s.includes('error') ? 'error' : (s.includes('idle') || s.includes('done')) ? 'idle' : null;
    return { num, mean: `private: ${JSON.stringify(obj)}`, state };
  }
  return { num, mean: rest || '(no payload)', state: null };
}

export class OscDebugPanel {
  constructor(host, label) {
    const doc = host.ownerDocument;
    addStyle(doc);
    if (doc.defaultView?.getComputedStyle(host).position === 'static') host.style.position = 'relative';
    this.doc = doc;
    this.root = mk(doc, 'div', 'osc-dbg');
    this.count = 0;
    this.countEl = mk(doc, 'span', 'osc-dbg-n', '(0)');
    const clr = mk(doc, 'button', '', 'clr');
    clr.type = 'button';
    clr.title = 'Clear';
    this.fold = mk(doc, 'button', '', '–');
    this.fold.type = 'button';
    this.fold.title = 'Collapse';
    const head = mk(doc, 'div', 'osc-dbg-head');
    head.append(mk(doc, 'b', '', 'OSC probe'), mk(doc, 'span', '', String(label ?? '').slice(0, 8)), this.countEl, clr, this.fold);
    this.body = mk(doc, 'div', 'osc-dbg-body');
    this.root.append(head, this.body);
    clr.addEventListener('click', () => this.clear());
    this.fold.addEventListener('click', () => {
      const folded = this.root.classList.toggle('collapsed');
      this.fold.textContent = folded ? '+' : '–';
    });
    host.append(this.root);
    this.clear();
  }

  feed(bytes) {
    for (const { text, term } of scanOsc(bytes)) this._add(text, term);
  }

  _add(text, term) {
    const d = decodeOsc(text);
    if (SKIPPED.has(d.num)) return;
    if (this.count === 0) this.body.replaceChildren();
    this.count += 1;
    this.countEl.textContent = `(${this.count})`;
    const row = mk(this.doc, 'div', `osc-dbg-row${d.state ? ` st-${d.state}` : ''}`);
    row.append(mk(this.doc, 'span', 'osc-dbg-osc', d.num), mk(this.doc, 'span', 'osc-dbg-term', term), mk(this.doc, 'span', 'osc-dbg-mean', d.mean), mk(this.doc, 'span', 'osc-dbg-raw', rawText(text, term)));
    this.body.prepend(row);
    while (this.body.children.length > MAX_ROWS) this.body.lastElementChild.remove();
  }

  clear() {
    this.count = 0;
    this.countEl.textContent = '(0)';
    this.body.replaceChildren(mk(this.doc, 'span', 'osc-dbg-wait', 'waiting for OSC…'));
  }

  dispose() {
    this.root.remove();
  }
}
