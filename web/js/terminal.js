// One terminal view bound to one session of one runner: attaches, writes the
// snapshot and the output in sequence order without gaps or repeats, sends
// the user's input, follows size ownership and copies selections.
import { mintRequestId, b64ToBytes, bytesToUuid } from './ombrel.js';
import { TERM_FONT_FAMILY, onTermFontLate, remeasureTermFont } from './term-font.js';
import { termTheme } from './term-theme.js';
import { cursorFocus, cursorBlur } from './cursor-blink.js';
import { OscDebugPanel } from './oscdebug.js';
import { openExternal } from './core/open-external.js';
import { longAddressesOnRow } from './core/long-address.js';
import { mentionsOnRow, handlesOnRow } from './core/session-mention.js';
import { sessionHandled, linkTarget } from './core/link-target.js';
import { AddressUnderline, rangeSpans } from './address-underline.js';
import { rowReader } from './term-cells.js';
import { KittyStream, KittyReplay, KittyLayer, takePictures, forgetPictures } from './kitty.js';
import { showPicture, openPictureOrSource } from './picture-view.js';
import { capability } from './core/registry.js';
import { attachLog } from './core/attachlog.js';
import { fitDecision, resizeGate } from './core/fit-decision.js';

export { termTheme };

const ADOPT_MS = 3000;
const LATE_DETACH_MS = 10000;
const FIT_TRIES = 60;
// Keys typed before the attach is answered are kept, up to this many bytes.
const EARLY_INPUT_MAX = 64 * 1024;
// The longest a gathered write waits for the next animation frame (frames
// stop while the page is hidden; output is still taken in).
const OUT_FRAME_MAX_MS = 250;
const enc = new TextEncoder();
const ESC_CURSOR_HIDE = enc.encode('\x1b[?25l');

// ---- page-wide settings ----

let terminalMode = 'app';
let ctrlCCopies = false;

export function setTerminalMode(mode) {
  terminalMode = mode === 'app' || mode === 'light' ? mode : 'dark';
}

export function effectiveTermTheme() {
  if (terminalMode !== 'app') return terminalMode;
  return globalThis.document?.documentElement?.dataset?.theme || 'dark';
}

export function setCtrlCCopies(on) { ctrlCCopies = !!on; }
export function ctrlCCopiesSelection() { return ctrlCCopies; }

// ---- pure helpers ----

export function sameSid(a, b) {
  if (!a || !b || a.length !== 16 || b.length !== 16) return false;
  for (let i = 0; i < 16; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function isMacPlatform(nav = globalThis.navigator) {
  const p = nav?.userAgentData?.platform || nav?.platform || '';
  return /mac/i.test(p);
}

// A letter key by its value, or by its physical key when the layout's value
// is not a Latin letter.
export function keyIs(ev, letter) {
  const k = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
  if (k === letter) return true;
  if (/^[a-z]$/.test(k)) return false;
  return ev.code === `Key${letter.toUpperCase()}`;
}

export function isCopyChord(ev, mac = isMacPlatform()) {
  if (!keyIs(ev, 'c')) return false;
  if (mac) return ev.metaKey && !ev.ctrlKey && !ev.shiftKey && !ev.altKey;
  return ev.ctrlKey && ev.shiftKey && !ev.metaKey && !ev.altKey;
}

export function isPasteChord(ev, mac = isMacPlatform()) {
  if (mac) return false;
  return keyIs(ev, 'v') && ev.ctrlKey && !ev.altKey && !ev.metaKey;
}

// "press", "release", "drag" or null for a mouse report in the terminal's data.
export function leftButtonReport(data) {
  let m = /^\x1b\[<(\d+);\d+;\d+([Mm])$/.exec(data);
  if (m) {
    const b = Number(m[1]);
    if (b & 64) return null;
    if (b & 32) return (b & 3) === 0 ? 'drag' : null;
    if ((b & 3) !== 0) return null;
    return m[2] === 'M' ? 'press' : 'release';
  }
  if (data.length === 6 && data.startsWith('\x1b[M')) {
    const b = data.charCodeAt(3) - 32;
    if (b & 64) return null;
    if (b & 32) return (b & 3) === 0 ? 'drag' : null;
    if ((b & 3) === 0) return 'press';
    if ((b & 3) === 3) return 'release';
    return null;
  }
  return null;
}

// ESC ] 5 2 ; <selection> ; <not "?">: a program sets the clipboard.
export function hasOsc52Set(bytes) {
  // Looks only at the "]"s (indexOf runs natively): colored output has an
  // ESC every few bytes, an OSC's "]" is rare.
  for (let i = bytes.indexOf(0x5d, 1); i !== -1 && i + 3 < bytes.length; i = bytes.indexOf(0x5d, i + 1)) {
    if (bytes[i - 1] !== 0x1b || bytes[i + 1] !== 0x35 || bytes[i + 2] !== 0x32 || bytes[i + 3] !== 0x3b) continue;
    let j = i + 4;
    while (j < bytes.length && bytes[j] !== 0x3b && bytes[j] !== 0x07 && bytes[j] !== 0x1b) j++;
    if (j + 1 < bytes.length && bytes[j] === 0x3b && bytes[j + 1] !== 0x3f) return true;
  }
  return false;
}

// ESC [ ? 2 5: the program switches its cursor.
export function hasCursorSwitch(bytes) {
  // Looks only at the "?"s, as above.
  for (let i = bytes.indexOf(0x3f, 2); i !== -1 && i + 2 < bytes.length; i = bytes.indexOf(0x3f, i + 1)) {
    if (bytes[i - 2] === 0x1b && bytes[i - 1] === 0x5b && bytes[i + 1] === 0x32 && bytes[i + 2] === 0x35) return true;
  }
  return false;
}

// The longest unfinished sequence whose start is carried from one write to
// the next for the scans above (an OSC 52 with its selection letters).
const SCAN_CARRY_MAX = 64;

// Watches the output for one sequence across writes: a sequence cut between
// two writes is still seen, once, when its end arrives.
export class SequenceWatch {
  constructor(has) {
    this.has = has;
    this.carry = null;
  }

  // Whether the bytes, with the unfinished start carried from the write
  // before, hold the sequence.
  feed(bytes) {
    let found = false;
    let whole = bytes;
    if (this.carry) {
      const take = Math.min(bytes.length, SCAN_CARRY_MAX * 2);
      const head = new Uint8Array(this.carry.length + take);
      head.set(this.carry);
      head.set(bytes.subarray(0, take), this.carry.length);
      found = this.has(head);
      if (take === bytes.length) whole = head;
    }
    if (!found && whole === bytes) found = this.has(bytes);
    this._keep(whole);
    return found;
  }

  // Keeps the bytes from the last ESC on when they are few and not already
  // a whole sequence (which was counted).
  _keep(bytes) {
    const i = bytes.lastIndexOf(0x1b);
    const tail = i >= 0 && bytes.length - i <= SCAN_CARRY_MAX ? bytes.subarray(i) : null;
    this.carry = tail && !this.has(tail) ? tail.slice() : null;
  }

  reset() { this.carry = null; }
}

function joinBytes(parts, length) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The size a snapshot was taken at, from the attach reply; null when absent.
function snapshotSize(size) {
  const cols = size?.cols;
  const rows = size?.rows;
  return Number.isInteger(cols) && Number.isInteger(rows) && cols > 0 && rows > 0 ? { cols, rows } : null;
}

export function softNewline(sessionType) {
  return sessionType === 'codex' ? '\x1b\r' : '\n';
}

// What the view does with a key before the terminal sees it. `ctx`: mac,
// sessionType, ctrlCCopies, altBuffer, ctrlCTaken (the keydown before a
// keypress was taken). Returns null (the terminal handles it) or an action.
export function keyAction(ev, ctx) {
  const down = ev.type === 'keydown';
  const plainMods = !ev.ctrlKey && !ev.altKey && !ev.metaKey;
  if (ev.key === 'Enter' && ev.shiftKey && plainMods) return down ? { take: true, send: softNewline(ctx.sessionType) } : { take: true };
  if (isPasteChord(ev, ctx.mac)) return { take: true };
  if (isCopyChord(ev, ctx.mac)) return down ? { take: true, copy: true, prevent: !ctx.mac } : { take: true };
  if (ctx.ctrlCCopies && keyIs(ev, 'c') && ev.ctrlKey && !ev.shiftKey && !ev.altKey && !ev.metaKey) {
    if (ev.type === 'keypress') return ctx.ctrlCTaken ? { take: true } : null;
    if (down) {
      const agent = ctx.sessionType === 'claude' || ctx.sessionType === 'codex';
      return agent ? { take: true, copy: true, ctrlC: true } : { pass: true, ctrlC: true };
    }
  }
  const scroll = { PageUp: 'pageUp', PageDown: 'pageDown', Home: 'top', End: 'bottom' }[ev.key];
  if (scroll && ev.shiftKey && plainMods && !ctx.altBuffer) return down ? { take: true, scroll } : { take: true };
  return null;
}

// The read-refusing clipboard provider: programs may set the clipboard
// (OSC 52) but never read it, whoever they are (an ssh peer included).
export const writeOnlyClipboard = {
  readText() { return Promise.resolve(''); },
  writeText(_selection, text) {
    return globalThis.navigator?.clipboard?.writeText?.(text) ?? Promise.resolve();
  },
};

// Answers whether the clipboard took the text, so that no caller reports a copy that did not happen.
export async function copyText(text) {
  const clip = globalThis.navigator?.clipboard;
  if (clip && typeof clip.writeText === 'function') {
    try {
      await clip.writeText(text);
      return true;
    } catch (err) {
      console.warn('ombrel: copy failed', err);
      return false;
    }
  }
  const doc = globalThis.document;
  const had = doc.activeElement;
  const field = doc.createElement('textarea');
  field.readOnly = true;
  field.value = text;
  field.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;';
  doc.body.appendChild(field);
  field.select();
  let ok = false;
  try { ok = doc.execCommand('copy'); } catch { ok = false; }
  field.remove();
  had?.focus?.();
  if (!ok) console.warn('ombrel: copy failed (no clipboard access)');
  return ok;
}

// A found text's cells (0-based) as the terminal's link range (1-based).
const linkRange = (a) => ({ start: { x: a.start.x + 1, y: a.start.y + 1 }, end: { x: a.end.x + 1, y: a.end.y + 1 } });

function docEvent(name, detail) {
  globalThis.document?.dispatchEvent(new CustomEvent(name, { detail }));
}

function addonClass(name) {
  const g = globalThis[name];
  return g && (g[name] ?? g);
}

// ---- the view ----

export class TermView {
  constructor(host, conn, sid, opts = {}) {
    this.host = host;
    this.conn = conn;
    this.sid = sid;
    this.sidStr = bytesToUuid(sid);
    this.rid = opts.rid ?? null;
    this.store = opts.store ?? null;
    this.nextId = opts.nextId ?? mintRequestId;
    this.readOnly = !!opts.readOnly;
    this.shiftEnterNewline = opts.shiftEnterNewline !== false;
    this.mode = 'observer';
    this.eff = null;
    this.fitted = false;
    this.adopting = false;
    this.adoptTimer = null;
    this.attachId = null;
    this.holdId = null;
    this.held = [];
    this.heldGraphics = [];
    // Keys typed before the runner answered the attach: the runner takes input only
    // from a view it knows, and a link may pass input on ahead of the attach.
    this.earlyInput = [];
    this.earlyBytes = 0;
    this.last = null;
    this.wanted = null;
    this.sent = null;
    this.roundAt = null;
    this.lastOutputAt = null;
    this.wakeTimer = null;
    this.forced = false;
    this.pending = { cols: -1, rows: -1 };
    this.fitTries = 0;
    this.fitForce = false;
    this.fitRaf = null;
    // Fitting waits while an attach is held and until what it brought is
    // parsed (the attach id it waits for), then runs, forced when a fit
    // asked meanwhile was.
    this.fitHold = null;
    this.fitHeldForce = false;
    this.cursorVisible = true;
    this.disposed = false;
    this.linkPress = false;
    this.overLink = false;
    this.lastSelection = '';
    this.ctrlCTaken = false;
    this.lateDetach = null;
    this.now = opts.now ?? (() => Date.now());
    this.mac = opts.mac ?? isMacPlatform();

    const theme = effectiveTermTheme();
    const TerminalClass = opts.Terminal ?? globalThis.Terminal;
    // The page blinks the focused terminal's cursor itself (cursor-blink.js),
    // on its one clock; the renderer's own blink would run beside it.
    this.term = new TerminalClass({
      cursorBlink: false,
      allowProposedApi: true,
      disableStdin: this.readOnly,
      scrollback: 1000,
      fontFamily: TERM_FONT_FAMILY,
      fontSize: 13,
      theme: termTheme(theme),
      minimumContrastRatio: theme === 'light' ? 7 : 1,
    });
    // Output is handed to the terminal at most one write per animation
    // frame and one write at a time: what arrives while the terminal still
    // parses the write before, or after a write in the same frame, is
    // gathered and handed over as one write at the next frame, so a flood
    // costs one write (one scan, one parse, one redraw) per frame instead of
    // one per arrival, and the first output after a quiet frame (a lone
    // key's echo) is written at once.
    this.outParts = [];
    this.outBytes = 0;
    this.outWrites = 0;
    this.outFrame = null;
    this.clipWatch = new SequenceWatch(hasOsc52Set);
    this.cursorWatch = new SequenceWatch(hasCursorSwitch);
    // Any other write (a snapshot, the cursor switch, a caller waiting for
    // the terminal) goes after the output that arrived before it.
    const rawWrite = this.term.write.bind(this.term);
    this._rawWrite = rawWrite;
    this.term.write = (data, done) => {
      this._flushOut();
      rawWrite(data, done);
    };
    this._loadAddons();
    // The pointer leaving the view, or the view losing the focus, ends what a link showed.
    this._onHostLeave = () => { this.overLink = false; this.underline?.hide(); };
    host.addEventListener?.('mouseleave', this._onHostLeave);
    host.addEventListener?.('focusout', this._onHostLeave);
    if (typeof this.term.open === 'function' && host.ownerDocument) this.term.open(host);
    this._onFocusIn = () => cursorFocus(host);
    this._onFocusOut = () => cursorBlur(host);
    host.addEventListener?.('focusin', this._onFocusIn);
    host.addEventListener?.('focusout', this._onFocusOut);
    this._maybeWebgl();
    this._progress();
    this.underline = this.term.element ? new AddressUnderline(this.term) : null;
    // Pictures: the filter of this view's output, the replay of a new attach, the canvas.
    this.kitty = new KittyStream();
    // A view replacing one of the same session takes its pictures without decoding them again.
    const pictureKey = this.rid ? `${this.rid}:${this.sidStr}` : null;
    if (pictureKey) this.kitty.pictures = takePictures(pictureKey);
    this.kittyReplay = new KittyReplay(this.kitty);
    this.onGraphics = (payload) => this.kittyReplay.feed(payload);
    this.kittyLayer = host.ownerDocument && this.term.element ? new KittyLayer(this.term, this.kitty, {
      sourceOpener: (sha) => {
        const ask = capability('picture-source');
        return typeof ask === 'function' ? ask(this.rid, this.sidStr, sha) : Promise.resolve(false);
      },
      show: showPicture,
      open: openPictureOrSource,
      key: pictureKey,
    }) : null;
    this.oscPanel = null;
    let oscProbe = false;
    try { oscProbe = globalThis.localStorage?.getItem('ombrel.oscdebug') === '1'; } catch { oscProbe = false; }
    if (oscProbe && host.ownerDocument) this.oscPanel = new OscDebugPanel(host, this.sidStr);
    attachLog('mount', { sid: this.sidStr });
    if (opts.attachId !== undefined && opts.attachId !== null) this.expectAttach(opts.attachId);

    this._onStdout = (ev) => this._stdout(ev.detail);
    this._onGraphics = (ev) => this._graphics(ev.detail);
    this._onJson = (ev) => this._json(ev.detail);
    conn.addEventListener('stdout', this._onStdout);
    conn.addEventListener('graphics', this._onGraphics);
    conn.addEventListener('json', this._onJson);
    this.term.onData?.((data) => this._input(data));
    this.term.onSelectionChange?.(() => {
      const s = this.term.getSelection?.() ?? '';
      if (s) this.lastSelection = s;
    });
    this.term.attachCustomKeyEventHandler?.((ev) => this._key(ev));
    this._onSeen = () => this._seen();
    host.addEventListener?.('keydown', this._onSeen, true);
    host.addEventListener?.('mousedown', this._onSeen, true);
    if (typeof ResizeObserver === 'function' && host.ownerDocument) {
      this.resizeObserver = new ResizeObserver(() => this.refit());
      this.resizeObserver.observe(host);
    }
    this.offLateFont = onTermFontLate(() => {
      remeasureTermFont(this.term);
      this.refit();
    });
  }

  _loadAddons() {
    const Fit = addonClass('FitAddon');
    if (Fit) {
      this.fit = new Fit();
      this.term.loadAddon(this.fit);
    }
    const Clip = addonClass('ClipboardAddon');
    if (Clip) {
      try {
        this.term.loadAddon(new Clip(undefined, writeOnlyClipboard));
        // Handlers added later run first: a read request ("?") ends here,
        // unanswered; a set request goes on to the add-on.
        this.term.parser?.registerOscHandler?.(52, (data) => data.split(';')[1] === '?');
      } catch (err) {
        console.warn('clipboard addon failed', err);
      }
    }
    const tryAddon = (name, make, warn) => {
      const C = addonClass(name);
      if (!C) return null;
      try {
        const a = make(C);
        this.term.loadAddon(a);
        return a;
      } catch (err) {
        console.warn(warn, err);
        return null;
      }
    };
    if (tryAddon('Unicode11Addon', (C) => new C(), 'unicode11 addon failed')) this.term.unicode.activeVersion = '11';
    tryAddon('ImageAddon', (C) => new C({ showPlaceholder: false }), 'image addon failed');
    this.progressAddon = tryAddon('ProgressAddon', (C) => new C(), 'progress addon failed');
    const hover = () => { this.overLink = true; };
    const leave = () => { this.overLink = false; this.underline?.hide(); };
    // A web link's two buttons beside its end, while the pointer is on it.
    const hoverWeb = (e, uri, range) => {
      hover();
      if (!this.underline || !range || linkTarget(uri).action !== 'open') return;
      this.underline.buttons(rangeSpans(range, this.term.cols), this._linkOf(uri, () => true));
    };
    // Where links overlap the terminal takes the first provider's: the first
    // row of a long address is also a (cut-off) web address to the add-on.
    this._longAddresses(hover, leave);
    tryAddon('WebLinksAddon', (C) => new C((e, uri) => openExternal(uri), { hover: hoverWeb, leave }), 'web-links addon failed');
    try {
      this.term.options.linkHandler = { activate: (e, uri) => openExternal(uri), hover: hoverWeb, leave, allowNonHttpProtocols: true };
    } catch (err) {
      console.warn('ombrel: hyperlink handler failed', err);
    }
    this._mentions(hover, leave);
  }

  // A link the underline's buttons act on; `still()` tells whether it is on the screen as it was.
  _linkOf(url, still) {
    return {
      url: () => (still() ? url : null),
      open: () => { if (still()) openExternal(url); },
      copy: () => {
        if (!still()) return;
        copyText(url).then((copied) => { if (copied) docEvent('ombrel:clipboard-set'); });
      },
    };
  }

  // Long addresses an agent broke over rows.
  _longAddresses(hover, leave) {
    if (typeof this.term.registerLinkProvider !== 'function' || !this.term.buffer) return;
    this.term.registerLinkProvider({
      provideLinks: (y, done) => {
        try {
          const found = longAddressesOnRow(rowReader(this.term, true), y - 1);
          done(found.length ? found.map((a) => {
            const still = () => longAddressesOnRow(rowReader(this.term, true), a.start.y).some((b) => b.start.y === a.start.y && b.start.x === a.start.x && b.url === a.url);
            const link = this._linkOf(a.url, still);
            return {
              range: linkRange(a), text: a.url, decorations: { underline: false, pointerCursor: true },
              activate: () => link.open(),
              hover: () => { hover(); this.underline?.show(a.spans, a.ink, link); },
              leave,
            };
          }) : undefined);
        } catch (err) {
          console.warn('ombrel: long-address search failed', err);
          done(undefined);
        }
      },
    });
  }

  // Mentions and handles of sessions.
  _mentions(hover, leave) {
    if (typeof this.term.registerLinkProvider !== 'function' || !this.term.buffer) return;
    this.term.registerLinkProvider({
      provideLinks: (y, done) => {
        try {
          const read = rowReader(this.term);
          const links = mentionsOnRow(read, y - 1).map((m) => ({
            range: linkRange(m), text: m.name, decorations: { underline: true, pointerCursor: true },
            activate: () => docEvent('ombrel:session-link', { rid: this.rid, name: m.name, ref: m.ref, text: m.text }),
            hover, leave,
          }));
          const runners = this.store?.runners;
          for (const h of handlesOnRow(read, y - 1)) {
            if (!runners || sessionHandled(runners, this.rid, h.handle).kind !== 'one') continue;
            links.push({
              range: linkRange(h), text: `@${h.handle}`, decorations: { underline: true, pointerCursor: true },
              activate: () => docEvent('ombrel:session-link', { rid: this.rid, handle: h.handle }),
              hover, leave,
            });
          }
          done(links.length ? links : undefined);
        } catch (err) {
          console.warn('ombrel: mention search failed', err);
          done(undefined);
        }
      },
    });
  }

  _maybeWebgl() {
    let on = false;
    try { on = globalThis.localStorage?.getItem('ombrel.webgl') === '1'; } catch { on = false; }
    const Webgl = addonClass('WebglAddon');
    if (!on || !Webgl) return;
    try {
      const gl = new Webgl();
      gl.onContextLoss?.(() => gl.dispose());
      this.term.loadAddon(gl);
    } catch (err) {
      console.warn('webgl addon failed, using DOM renderer', err);
    }
  }

  _progress() {
    const doc = this.host.ownerDocument;
    if (!doc) return;
    const bar = doc.createElement('div');
    bar.className = 'term-progress';
    bar.style.cssText = 'position:absolute;top:0;left:0;height:3px;width:0;display:none;z-index:5;transition:width .2s;pointer-events:none;';
    this.host.appendChild(bar);
    this.progressBar = bar;
    this.progressAddon?.onChange?.(({ state, value }) => {
      const clamp = Math.max(0, Math.min(100, Number(value) || 0));
      if (state === 0) {
        bar.style.display = 'none';
        return;
      }
      const colour = { 2: 'var(--c-red)', 3: 'var(--working)', 4: 'var(--fg-muted)' }[state] ?? 'var(--accent)';
      bar.style.display = 'block';
      bar.style.opacity = state === 4 ? '0.5' : '1';
      bar.style.background = colour;
      bar.style.boxShadow = `0 0 6px ${colour}`;
      bar.style.width = `${state === 3 ? 100 : clamp}%`;
    });
    // The add-on drops a report of any state past 4; such a report shows as a
    // normal progress with its value. Handlers added later run first.
    if (this.progressAddon) this.term.parser?.registerOscHandler?.(9, (data) => {
      const m = /^4;(\d+)(?:;(\d*))?$/.exec(data);
      if (!m || Number(m[1]) <= 4) return false;
      this.progressAddon.progress = { state: 1, value: Number(m[2] || 0) };
      return true;
    });
  }

  // ---- attaching and output ----

  expectAttach(id) {
    attachLog('expect', { id });
    this.attachId = id;
    this.holdId = id;
    this.fitHold = id;
    this.kittyReplay?.restart();
    this.held = [];
    this.heldGraphics = [];
  }

  lastSeq() { return this.last === null ? null : Number(this.last); }

  resetScreen() {
    attachLog('reset');
    // What arrived before the reset reaches the terminal before it, as it
    // always did.
    this._flushOut();
    this.clipWatch.reset();
    this.cursorWatch.reset();
    this.term.reset();
    this.kitty?.restart();
    this.last = null;
    this.held = [];
    this.heldGraphics = [];
  }

  _stdout(f) {
    if (!sameSid(f.sid, this.sid)) return;
    if (this.holdId !== null) {
      this.held.push({ seq: f.seq, payload: f.payload.slice() });
      return;
    }
    this._apply(f.seq, f.payload);
  }

  _apply(seq, payload) {
    if (this.last !== null && seq <= this.last) return;
    this.last = seq;
    this.lastOutputAt = this.now();
    this.outParts.push(payload);
    this.outBytes += payload.length;
    if (this.outWrites === 0 && this.outFrame === null) this._flushOut();
  }

  // Hands what arrived to the terminal as one write, scanned once; called
  // at once by any other write, which must come after it.
  _flushOut() {
    if (!this.outParts.length || this.disposed) return;
    // The probe reads each payload as it came, however many were gathered:
    // an OSC cut across two payloads is shown by no arrangement of them.
    if (this.oscPanel) for (const part of this.outParts) this.oscPanel.feed(part);
    const bytes = joinBytes(this.outParts, this.outBytes);
    this.outParts = [];
    this.outBytes = 0;
    if (this.clipWatch.feed(bytes)) docEvent('ombrel:clipboard-set');
    // The cursor's switches matter only while the runner hides it.
    let shows = false;
    if (this.cursorVisible) this.cursorWatch.reset();
    else shows = this.cursorWatch.feed(bytes);
    this.outWrites += 1;
    this._rawWrite(this.kitty.filter(bytes), () => {
      this.outWrites -= 1;
      if (this.outWrites === 0 && this.outFrame === null) this._flushOut();
    });
    if (shows) this._rawWrite(ESC_CURSOR_HIDE);
    if (this.outFrame === null) this.outFrame = this._nextFrame(() => {
      this.outFrame = null;
      if (this.outWrites === 0) this._flushOut();
    });
  }

  // Runs `fn` at the next animation frame, or after OUT_FRAME_MAX_MS when
  // no frame comes first; returns its cancel.
  _nextFrame(fn) {
    let raf = null;
    let timer = null;
    const stop = () => {
      if (raf !== null) cancelAnimationFrame(raf);
      clearTimeout(timer);
      raf = null;
    };
    const run = () => {
      stop();
      fn();
    };
    if (typeof requestAnimationFrame === 'function') raf = requestAnimationFrame(run);
    timer = setTimeout(run, OUT_FRAME_MAX_MS);
    return stop;
  }

  _graphics(f) {
    if (!sameSid(f.sid, this.sid)) return;
    if (this.holdId !== null) this.heldGraphics.push(f.payload.slice());
    // Pictures of the session are replayed by the picture layer when present.
    else this.onGraphics?.(f.payload);
  }

  _json(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (this.lateDetach && msg.op === 'attached' && msg.id === this.lateDetach.id && msg.view_id != null) {
      this._sendDetach(msg.view_id);
      this._endLateDetach();
      if (this.disposed) this.conn.removeEventListener('json', this._onJson);
    }
    if (this.holdId === null || msg.id !== this.holdId) return;
    if (msg.op === 'attached') {
      if (typeof msg.snapshot_b64 === 'string') {
        let snap = null;
        try { snap = b64ToBytes(msg.snapshot_b64); } catch (err) { console.warn('ombrel: dropped undecodable snapshot', err); }
        if (snap) {
          attachLog('snapshot.apply', { len: snap.length, before: this.term.buffer?.active?.length, next_seq: msg.next_seq, cols: this.term.cols });
          // Output that came before the snapshot passes the picture filter first.
          this._flushOut();
          this.kitty.restart();
          this.kitty.newAttach();
          // The snapshot places rows and the cursor by absolute moves made
          // for the size it was taken at: it is written into a grid of that
          // size, whatever this view fitted to meanwhile.
          const at = snapshotSize(msg.effective_size);
          if (at && (at.cols !== this.term.cols || at.rows !== this.term.rows)) this.term.resize(at.cols, at.rows);
          this.term.write(this.kitty.filter(snap));
        }
        if (typeof msg.next_seq === 'number' || typeof msg.next_seq === 'bigint') this.last = BigInt(msg.next_seq) - 1n;
      } else {
        attachLog('attached.no-snapshot');
      }
      this._release();
      this._flushEarlyInput(true);
    } else if (msg.op === 'error') {
      this._release();
      this._flushEarlyInput(false);
    }
  }

  _release() {
    const id = this.holdId;
    this.holdId = null;
    const held = this.held;
    const graphics = this.heldGraphics;
    this.held = [];
    this.heldGraphics = [];
    if (held.length) attachLog('hold.flush', { count: held.length, first: String(held[0].seq), last: String(held[held.length - 1].seq) });
    for (const g of graphics) this.onGraphics?.(g);
    for (const f of held) this._apply(f.seq, f.payload);
    if (this.wanted || this.forced) setTimeout(() => this._pump(), 0);
    // The snapshot and the output held with it were made at the session's
    // size; once the terminal has parsed them, the view fits to its own
    // (the rows above the cursor go to the history, as on the runner).
    this.term.write('', () => this._endFitHold(id));
  }

  _endFitHold(id) {
    if (this.fitHold !== id || this.disposed) return;
    this.fitHold = null;
    const force = this.fitHeldForce;
    this.fitHeldForce = false;
    if (this.mode === 'owner') this._refit(force);
  }

  // ---- size ownership ----

  setMode(mode, cols, rows) {
    if (this.readOnly) mode = 'observer';
    if (this.adopting) {
      if (mode === 'observer') {
        const own = this.store?.ownership(this.rid, this.sidStr);
        const mine = this.store?.myViewId(this.rid, this.sidStr) ?? null;
        const takeover = own && own.ownerViewId !== null && own.ownerViewId !== mine;
        if (!takeover) return;
      }
      this._endAdopt();
    }
    const eff = Number.isInteger(cols) && Number.isInteger(rows) ? { cols, rows } : null;
    const sameEff = (eff === null && this.eff === null) || (eff && this.eff && eff.cols === this.eff.cols && eff.rows === this.eff.rows);
    if (mode === this.mode && sameEff) return;
    this.mode = mode;
    this.eff = eff;
    if (mode === 'observer') {
      this._dropResize();
      this.host.classList?.add('observer');
      if (eff) this.term.resize(eff.cols, eff.rows);
      this._raf(() => {
        this.host.scrollTop = this.host.scrollHeight;
        this.host.scrollLeft = 0;
      });
    } else {
      this.host.classList?.remove('observer');
      this.refit();
    }
  }

  adopt() {
    if (this.readOnly) return;
    this.mode = 'owner';
    this.eff = null;
    this.host.classList?.remove('observer');
    this._endAdopt();
    this.adopting = true;
    this.adoptTimer = setTimeout(() => {
      this.adopting = false;
      this.adoptTimer = null;
      const o = this.store?.ownership(this.rid, this.sidStr);
      if (o) this.setMode(o.isOwner ? 'owner' : 'observer', o.effCols, o.effRows);
    }, ADOPT_MS);
    this._refit(true);
  }

  _endAdopt() {
    this.adopting = false;
    if (this.adoptTimer) clearTimeout(this.adoptTimer);
    this.adoptTimer = null;
  }

  isAdopting() { return this.adopting; }
  needsInitialFit() { return this.mode === 'owner' && !this.fitted; }

  refit() { this._refit(false); }

  _refit(force) {
    if (this.mode !== 'owner' || this.readOnly || this.disposed) return;
    if (this.fitHold !== null) {
      this._cancelRaf();
      this.fitHeldForce ||= force;
      return;
    }
    this.pending = { cols: -1, rows: -1 };
    this.fitTries = 0;
    this.fitForce = force;
    this._cancelRaf();
    this._fitStep();
  }

  _fitStep() {
    this.fitRaf = null;
    if (this.mode !== 'owner' || this.disposed || !this.host.isConnected) return;
    if (this.fitHold !== null) {
      this.fitHeldForce ||= this.fitForce;
      return;
    }
    const proposed = this.fit?.proposeDimensions?.() ?? null;
    const d = fitDecision({
      mode: this.mode, proposed, pending: this.pending, grid: { cols: this.term.cols, rows: this.term.rows }, force: this.fitForce,
    });
    if (d) {
      this.pending = { cols: d.cols, rows: d.rows };
      if (d.fit) this.term.resize(d.cols, d.rows);
      if (d.send) {
        this.fitted = true;
        const forced = this.fitForce;
        this.fitForce = false;
        this.wanted = { cols: this.term.cols, rows: this.term.rows };
        if (forced) this.forced = true;
        this._pump();
      }
    }
    this.fitTries += 1;
    if (this.fitTries < FIT_TRIES && this.host.isConnected) this.fitRaf = this._raf(() => this._fitStep());
  }

  _raf(fn) {
    return typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16);
  }

  _cancelRaf() {
    if (this.fitRaf === null) return;
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.fitRaf);
    else clearTimeout(this.fitRaf);
    this.fitRaf = null;
  }

  _dropResize() {
    this.wanted = null;
    this.sent = null;
    this.roundAt = null;
    this.forced = false;
    if (this.wakeTimer) clearTimeout(this.wakeTimer);
    this.wakeTimer = null;
    this._cancelRaf();
  }

  _pump() {
    if (this.wakeTimer) clearTimeout(this.wakeTimer);
    this.wakeTimer = null;
    if (this.disposed || this.readOnly) return;
    if (this.holdId !== null) return;
    const now = this.now();
    const g = resizeGate({
      now, roundAt: this.roundAt, lastOutputAt: this.lastOutputAt, wanted: this.wanted, sent: this.sent, forced: this.forced,
    });
    if (g.send) {
      this.forced = false;
      this.conn.sendResize({
        session_id: this.sidStr, cols: this.wanted.cols, rows: this.wanted.rows, mode: 'hard',
        view_id: this.store?.myViewId(this.rid, this.sidStr) ?? null,
      });
      this.sent = this.wanted;
      this.roundAt = now;
    } else if (g.wakeIn !== undefined) {
      this.wakeTimer = setTimeout(() => this._pump(), g.wakeIn);
    } else {
      this.wanted = null;
    }
  }

  // ---- input ----

  _input(data) {
    const report = leftButtonReport(data);
    if (report === 'press' && this.overLink) {
      this.linkPress = true;
      return;
    }
    if (this.linkPress && (report === 'drag' || report === 'press' || report === 'release')) {
      if (report === 'release') this.linkPress = false;
      return;
    }
    this.lastSelection = '';
    if (this.readOnly) return;
    this._stdin(enc.encode(data));
  }

  _stdin(bytes) {
    if (this.holdId === null) {
      this.conn.sendStdin(this.sid, bytes);
    } else if (this.earlyBytes + bytes.length <= EARLY_INPUT_MAX) {
      this.earlyInput.push(bytes);
      this.earlyBytes += bytes.length;
    }
  }

  _flushEarlyInput(send) {
    const early = this.earlyInput;
    this.earlyInput = [];
    this.earlyBytes = 0;
    if (send) for (const b of early) this.conn.sendStdin(this.sid, b);
  }

  _sessionType() {
    return this.store?.session(this.rid, this.sidStr)?.session_type ?? '';
  }

  _isAltBuffer() {
    return this.term.buffer?.active?.type === 'alternate';
  }

  _key(ev) {
    const a = keyAction(ev, {
      mac: this.mac, sessionType: this._sessionType(), ctrlCCopies, altBuffer: this._isAltBuffer(), ctrlCTaken: this.ctrlCTaken,
    });
    if (ev.type === 'keydown') this.ctrlCTaken = !!(a && a.ctrlC && a.take);
    if (!a) return true;
    if (a.send !== undefined && !this.shiftEnterNewline) return true;
    if (a.pass) {
      console.debug('ombrel: Ctrl+C goes to the program (not an agent session)');
      return true;
    }
    if (a.send !== undefined) this.typeText(a.send);
    if (a.prevent) ev.preventDefault?.();
    if (a.copy) this._copySelection(!!a.ctrlC);
    if (a.scroll) {
      if (a.scroll === 'pageUp') this.term.scrollPages(-1);
      else if (a.scroll === 'pageDown') this.term.scrollPages(1);
      else if (a.scroll === 'top') this.term.scrollToTop();
      else this.term.scrollToBottom();
    }
    return false;
  }

  _copySelection(clear) {
    const text = this.term.getSelection?.() || this.lastSelection;
    if (!text) {
      docEvent('ombrel:nothing-to-copy');
      return;
    }
    copyText(text);
    if (clear) {
      this.lastSelection = '';
      this.term.clearSelection?.();
    }
  }

  _seen() {
    if (this.readOnly || !this.store || !this.rid || !this.nextId) return;
    if (!this.store.session(this.rid, this.sidStr)?.unread) return;
    this.conn.sendControl({ op: 'seen', id: this.nextId(), session_id: this.sidStr });
  }

  pasteText(text) {
    if (text) this.term.paste(text);
  }

  typeText(text) {
    if (!text || this.readOnly) return;
    this._stdin(enc.encode(text));
  }

  setReadOnly(on) {
    this.readOnly = !!on;
    this.term.options.disableStdin = this.readOnly;
  }

  isReadOnly() { return this.readOnly; }

  setCursorVisible(visible) {
    if (visible === this.cursorVisible) return;
    this.cursorVisible = visible;
    this.host.classList?.toggle('cursor-hidden', !visible);
    this.term.write(visible ? '\x1b[?25h' : '\x1b[?25l');
  }

  syncTheme() {
    const theme = effectiveTermTheme();
    this.term.options.theme = termTheme(theme);
    this.term.options.minimumContrastRatio = theme === 'light' ? 7 : 1;
  }

  focus() { this.term.focus?.(); }
  reparented() { this.term.refresh?.(0, this.term.rows - 1); }

  // ---- leaving ----

  _sendDetach(viewId) {
    this.conn.sendControl({ op: 'detach', id: this.nextId(), session_id: this.sidStr, view_id: viewId });
  }

  _endLateDetach() {
    if (this.lateDetach) clearTimeout(this.lateDetach.timer);
    this.lateDetach = null;
  }

  dropPendingAttach() {
    if (this.attachId === null) return;
    this._endLateDetach();
    const id = this.attachId;
    this.lateDetach = { id, timer: setTimeout(() => this._endLateDetachAndUnlisten(), LATE_DETACH_MS) };
  }

  _endLateDetachAndUnlisten() {
    this.lateDetach = null;
    if (this.disposed) this.conn.removeEventListener('json', this._onJson);
  }

  detach() {
    const viewId = this.store?.myViewId(this.rid, this.sidStr) ?? null;
    if (viewId !== null) {
      this._sendDetach(viewId);
      this.store.forgetViewId(this.rid, this.sidStr);
    } else if (this.attachId !== null) {
      this.dropPendingAttach();
    }
  }

  dispose() {
    if (this.disposed) return;
    attachLog('dispose');
    this.resizeObserver?.disconnect();
    this.offLateFont?.();
    this._endAdopt();
    this._dropResize();
    this.disposed = true;
    this.outParts = [];
    this.outBytes = 0;
    this.outFrame?.();
    this.outFrame = null;
    this.conn.removeEventListener('stdout', this._onStdout);
    this.conn.removeEventListener('graphics', this._onGraphics);
    this.progressBar?.remove();
    this.oscPanel?.dispose();
    this.kittyLayer?.dispose();
    // The layer laid its pictures by for a later view of this session; a session the
    // runner no longer has gets no later view, so they are not kept for one.
    const runner = this.rid ? this.store?.runners?.get(this.rid) : null;
    if (runner && !runner.sessions?.has(this.sidStr)) forgetPictures(`${this.rid}:${this.sidStr}`);
    this.underline?.dispose();
    this.detach();
    // A late detach still needs the attach reply; its listener stays until
    // the reply came or the wait ended.
    if (!this.lateDetach) this.conn.removeEventListener('json', this._onJson);
    this.holdId = null;
    cursorBlur(this.host);
    this.term.dispose();
  }
}

