// Pictures in terminal output (the kitty graphics protocol in its Unicode-
// placeholder form). Each terminal view puts its output through a filter of its
// own: graphics commands are taken out of the byte stream and kept as pictures,
// placeholder characters are concealed, and a canvas over the terminal paints
// each picture into the cells of its placeholders.

export const PLACEHOLDER = 0x10eeee;
export const SEQUENCE_MAX = 4 * 1024 * 1024 + 512;
export const PIXELS_MAX = 64 * 1024 * 1024;
export const LAID_BY_MAX = 64 * 1024 * 1024;
const BUF_START = 256;
const BUF_KEEP = 64 * 1024;
const CONCEAL = [0x1b, 0x5b, 0x38, 0x6d];
const REVEAL = [0x1b, 0x5b, 0x32, 0x38, 0x6d];
const ESC = 0x1b;
const CAN = 0x18;
const SUB = 0x1a;
const BEL = 0x07;

// The row and column diacritics of the protocol, ascending; a mark's index is the number it encodes.
const RANGES = [
  0x305, [0x30D, 0x30E], 0x310, 0x312, [0x33D, 0x33F], 0x346, [0x34A, 0x34C], [0x350, 0x352], 0x357, 0x35B,
  [0x363, 0x36F], [0x483, 0x487], [0x592, 0x595], [0x597, 0x599], [0x59C, 0x5A1], [0x5A8, 0x5A9],
  [0x5AB, 0x5AC], 0x5AF, 0x5C4, [0x610, 0x617], [0x657, 0x65B], [0x65D, 0x65E], [0x6D6, 0x6DC], [0x6DF, 0x6E2],
  0x6E4, [0x6E7, 0x6E8], [0x6EB, 0x6EC], 0x730, [0x732, 0x733], [0x735, 0x736], 0x73A, 0x73D, [0x73F, 0x741],
  0x743, 0x745, 0x747, [0x749, 0x74A], [0x7EB, 0x7F1], 0x7F3, [0x816, 0x819], [0x81B, 0x823], [0x825, 0x827],
  [0x829, 0x82D], 0x951, [0x953, 0x954], [0xF82, 0xF83], [0xF86, 0xF87], [0x135D, 0x135F], 0x17DD, 0x193A,
  0x1A17, [0x1A75, 0x1A7C], 0x1B6B, [0x1B6D, 0x1B73], [0x1CD0, 0x1CD2], [0x1CDA, 0x1CDB], 0x1CE0,
  [0x1DC0, 0x1DC1], [0x1DC3, 0x1DC9], [0x1DCB, 0x1DCC], [0x1DD1, 0x1DE6], 0x1DFE, [0x20D0, 0x20D1],
  [0x20D4, 0x20D7], [0x20DB, 0x20DC], 0x20E1, 0x20E7, 0x20E9, 0x20F0, [0x2CEF, 0x2CF1], [0x2DE0, 0x2DFF],
  0xA66F, [0xA67C, 0xA67D], [0xA6F0, 0xA6F1], [0xA8E0, 0xA8F1], 0xAAB0, [0xAAB2, 0xAAB3], [0xAAB7, 0xAAB8],
  [0xAABE, 0xAABF], 0xAAC1, [0xFE20, 0xFE26], 0x10A0F, 0x10A38, [0x1D185, 0x1D189], [0x1D1AA, 0x1D1AD],
  [0x1D242, 0x1D244]
];
export const DIACRITICS = Object.freeze(RANGES.flatMap((r) => (Array.isArray(r) ? Array.from({ length: r[1] - r[0] + 1 }, (_, i) => r[0] + i) : [r])));
const DIA_INDEX = new Map(DIACRITICS.map((cp, i) => [cp, i]));
export const diacriticIndex = (cp) => DIA_INDEX.get(cp);

/** FNV-1a over a text read as Latin-1, carried on from `h`. */
export function fnv1a(text, h = 0x811c9dc5) {
  let x = h >>> 0;
  for (let i = 0; i < text.length; i += 1) {
    x ^= text.charCodeAt(i) & 0xff;
    x = Math.imul(x, 16777619) >>> 0;
  }
  return x >>> 0;
}

const latin1 = (bytes, len) => {
  let s = '';
  for (let i = 0; i < len; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(len, i + 0x8000)));
  return s;
};

function parseKeys(control) {
  const keys = Object.create(null);
  for (const part of control.split(',')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    keys[part.slice(0, eq)] = part.slice(eq + 1);
  }
  return keys;
}
const num = (v, d = 0) => (v !== undefined && /^\d+$/.test(v) ? Number(v) : d);

function closeImage(pic) {
  try { pic?.bitmap?.close?.(); } catch { /* already closed */ }
}

/** The memory and the byte filter of one terminal view. */
export class KittyStream {
  constructor({ onChange } = {}) {
    this.pictures = new Map();
    this.onChange = onChange ?? null;
    this.changed = new Set();
    this.allChanged = false;
    this.placed = false;
    this.buf = new Uint8Array(BUF_START);
    this.restart();
  }

  restart() {
    this.state = 0;
    this.len = 0;
    this.overflow = false;
    this.concealed = false;
    this.inOsc = false;
    this.held = null;
    this.transfer = null;
    if (this.buf.length > BUF_KEEP) this.buf = new Uint8Array(BUF_START);
  }

  newAttach() {
    this.changed.clear();
    this.allChanged = false;
  }

  _changed() {
    try { this.onChange?.(); } catch (err) { console.error('ombrel: picture change failed', err); }
  }

  // The payload passes as it is: note only whether it ends inside a string. Any
  // ESC ends a string, so only the last ESC can leave one open; an ESC "_" anywhere
  // (a graphics command may begin) or an ESC as the last byte takes the full path.
  _fast(p) {
    const n = p.length;
    const last = p.lastIndexOf(ESC);
    if (last < 0) return true;
    if (last === n - 1) return false;
    for (let u = p.indexOf(0x5f); u >= 0; u = p.indexOf(0x5f, u + 1)) if (u > 0 && p[u - 1] === ESC) return false;
    const c = p[last + 1];
    if (c !== 0x5d && c !== 0x50 && c !== 0x58 && c !== 0x5e) return true;
    const osc = c === 0x5d;
    for (let j = last + 2; j < n; j += 1) {
      const b = p[j];
      if (b === CAN || b === SUB || (b === BEL && osc)) return true;
    }
    this.state = 5;
    this.inOsc = osc;
    return true;
  }

  /** The payload without graphics commands and with placeholders concealed. */
  filter(payload) {
    let p = payload;
    if (this.held) {
      const joined = new Uint8Array(this.held.length + p.length);
      joined.set(this.held);
      joined.set(p, this.held.length);
      p = joined;
      this.held = null;
    } else if (this.state === 0 && !this.concealed && p.indexOf(0xf4) < 0 && this._fast(p)) {
      return payload;
    }
    const out = new Uint8Array(p.length * 3 + 16);
    let o = 0;
    const put = (b) => { out[o++] = b; };
    const putAll = (arr) => { for (const b of arr) out[o++] = b; };
    const reveal = () => { if (this.concealed) { putAll(REVEAL); this.concealed = false; } };
    for (let i = 0; i < p.length; i += 1) {
      const b = p[i];
      switch (this.state) {
        case 0:
          if (b === ESC) { reveal(); this.state = 1; } else if (b >= 0xc0 && b <= 0xf7) {
            const n = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
            if (i + n > p.length) {
              let ok = true;
              for (let k = i + 1; k < p.length; k += 1) if ((p[k] & 0xc0) !== 0x80) ok = false;
              if (ok) {
                this.held = p.slice(i);
                return out.subarray(0, o);
              }
            }
            let cp = n === 2 ? b & 0x1f : n === 3 ? b & 0x0f : b & 0x07;
            let good = i + n <= p.length;
            for (let k = 1; good && k < n; k += 1) {
              const c = p[i + k];
              if ((c & 0xc0) !== 0x80) good = false;
              else cp = (cp << 6) | (c & 0x3f);
            }
            if (!good) { reveal(); put(b); break; }
            if (cp === PLACEHOLDER) {
              if (!this.concealed) { putAll(CONCEAL); this.concealed = true; }
              this.placed = true;
            } else if (!DIA_INDEX.has(cp)) reveal();
            for (let k = 0; k < n; k += 1) put(p[i + k]);
            i += n - 1;
          } else if (b < 0x80) {
            reveal();
            out[o++] = b;
            // A run of plain ASCII goes on without the state switch.
            while (i + 1 < p.length) {
              const c = p[i + 1];
              if (c >= 0x80 || c === ESC) break;
              out[o++] = c;
              i += 1;
            }
          } else put(b);
          break;
        case 1:
          if (b === 0x5f) this.state = 2;
          else if (b === ESC) put(ESC);
          else {
            put(ESC); put(b);
            if (b === 0x5d || b === 0x50 || b === 0x58 || b === 0x5e) { this.state = 5; this.inOsc = b === 0x5d; } else this.state = 0;
          }
          break;
        case 2:
          if (b === 0x47) { this.len = 0; this.overflow = false; this.state = 3; } else if (b === ESC) { put(ESC); put(0x5f); this.state = 1; } else if (b === CAN || b === SUB) { put(ESC); put(0x5f); put(b); this.state = 0; } else { put(ESC); put(0x5f); put(b); this.state = 5; this.inOsc = false; }
          break;
        case 3:
          if (b === ESC) this.state = 4;
          else if (b === CAN || b === SUB) { this._dropBuf(); this.state = 0; } else if (this.len < SEQUENCE_MAX) this._append(b);
          else this.overflow = true;
          break;
        case 4:
          if (b === 0x5c) {
            this.state = 0;
            if (this.overflow) this.transfer = null;
            else this.command(latin1(this.buf, this.len), false);
            this._dropBuf();
          } else {
            this._dropBuf();
            this.state = 1;
            i -= 1;
          }
          break;
        case 5:
          if (b === ESC) this.state = 6;
          else if ((b === BEL && this.inOsc) || b === CAN || b === SUB) { put(b); this.state = 0; } else put(b);
          break;
        case 6:
          if (b === 0x5c) { put(ESC); put(0x5c); this.state = 0; } else { this.state = 1; i -= 1; }
          break;
        default: this.state = 0;
      }
    }
    return out.subarray(0, o);
  }

  _append(b) {
    if (this.len >= this.buf.length) {
      const bigger = new Uint8Array(Math.min(SEQUENCE_MAX, this.buf.length * 2));
      bigger.set(this.buf);
      this.buf = bigger;
    }
    this.buf[this.len++] = b;
  }

  _dropBuf() {
    this.len = 0;
    this.overflow = false;
    if (this.buf.length > BUF_KEEP) this.buf = new Uint8Array(BUF_START);
  }

  /** Runs one graphics command (its text read as Latin-1). */
  command(text, replay) {
    const semi = text.indexOf(';');
    const control = semi < 0 ? text : text.slice(0, semi);
    const data = semi < 0 ? '' : text.slice(semi + 1);
    const k = parseKeys(control);
    if (this.transfer && k.a === undefined && k.i === undefined && k.t === undefined) {
      const tr = this.transfer;
      tr.data.push(data);
      tr.b64 += data.length;
      tr.print = fnv1a(text, tr.print);
      if (tr.b64 > SEQUENCE_MAX) { this.transfer = null; return; }
      if (k.m !== '1') this._finish(replay);
      return;
    }
    const a = k.a ?? 't';
    if (a === 't' || a === 'T') {
      this.transfer = null;
      if (k.t !== undefined && k.t !== 'd') return;
      const id = num(k.i);
      if (!(id > 0) || id > 0xffffffff) return;
      this.transfer = {
        id, format: num(k.f, 32), width: num(k.s), height: num(k.v), cols: num(k.c), rows: num(k.r),
        data: [data], b64: data.length, print: fnv1a(text),
      };
      if (this.transfer.b64 > SEQUENCE_MAX) { this.transfer = null; return; }
      if (k.m !== '1') this._finish(replay);
      return;
    }
    if (a === 'p' && k.U === '1') {
      const pic = this.pictures.get(num(k.i));
      if (pic) {
        if (k.c !== undefined) pic.cols = num(k.c);
        if (k.r !== undefined) pic.rows = num(k.r);
        this._changed();
      }
      return;
    }
    if (a === 'd') {
      const d = k.d ?? 'a';
      const id = num(k.i);
      if (d === 'I') { closeImage(this.pictures.get(id)); this.pictures.delete(id); }
      if (d === 'a' || d === 'A') { for (const pic of this.pictures.values()) closeImage(pic); this.pictures.clear(); }
      if (d === 'i' || d === 'I') this.changed.add(id);
      if (d === 'a' || d === 'A') this.allChanged = true;
      this._changed();
    }
  }

  _finish(replay) {
    const tr = this.transfer;
    this.transfer = null;
    const pic = {
      format: tr.format, width: tr.width, height: tr.height, cols: tr.cols, rows: tr.rows,
      data: tr.data, bytes: tr.b64, print: tr.print, bitmap: undefined, sha256: null, broken: false,
    };
    if (replay) {
      replay.offer(tr.id, pic);
      return;
    }
    this.changed.add(tr.id);
    this.keep(tr.id, pic);
  }

  /** A replayed picture, taken only when live output has not sent that id since the attach. */
  offer(id, pic) {
    if (this.allChanged || this.changed.has(id)) return false;
    if (this.pictures.get(id)?.print === pic.print) return false;
    this.keep(id, pic);
    return true;
  }

  keep(id, pic) {
    const old = this.pictures.get(id);
    if (old) { closeImage(old); this.pictures.delete(id); }
    this.pictures.set(id, pic);
    this.trim();
    this._changed();
  }

  trim() {
    let total = 0;
    for (const p of this.pictures.values()) total += p.bytes;
    for (const [id, p] of this.pictures) {
      if (total <= PIXELS_MAX) break;
      total -= p.bytes;
      closeImage(p);
      this.pictures.delete(id);
    }
  }

  /** Drawing a picture makes it the most recently used. */
  touch(id) {
    const p = this.pictures.get(id);
    if (!p) return;
    const lastKey = [...this.pictures.keys()].pop();
    if (lastKey === id) return;
    this.pictures.delete(id);
    this.pictures.set(id, p);
  }
}

/** Reads the Graphics frames of a new attach and offers each finished picture to the view's stream. */
export class KittyReplay {
  constructor(stream) {
    this.stream = stream;
    this.reader = new KittyStream();
    this.reader.command = (text) => KittyStream.prototype.command.call(this.reader, text, this);
  }

  offer(id, pic) { return this.stream.offer(id, pic); }

  feed(payload) { this.reader.filter(payload); }

  restart() { this.reader.restart(); }
}

/**
 * The placement of one cell: chars (code points of the cell), its foreground
 * colour as a number (0 for the default), and the previous cell's placement.
 */
export function placeOf(chars, colour, prev) {
  if (!chars || chars[0] !== PLACEHOLDER || !colour) return null;
  let row = DIA_INDEX.get(chars[1]);
  let col = DIA_INDEX.get(chars[2]);
  const top = DIA_INDEX.get(chars[3]);
  const rowMissing = row === undefined;
  const cont = !!prev && (prev.id & 0xffffff) === colour
    && (row === undefined || (row === prev.row && (col === undefined || col === prev.col + 1)));
  const high = top !== undefined ? top : cont ? prev.id >>> 24 : 0;
  const id = (high * 0x1000000 + colour) >>> 0;
  if (prev && id === prev.id) {
    if (row === undefined) row = prev.row;
    if (col === undefined && (rowMissing || row === prev.row)) col = prev.col + 1;
  }
  return { id, row: row ?? 0, col: col ?? 0 };
}

/** Neighbouring placeholder cells of a row joined into runs. cells: [{chars, colour}] per column. */
export function runsOf(cells) {
  const runs = [];
  let prev = null;
  let run = null;
  cells.forEach((c, x) => {
    const p = placeOf(c?.chars, c?.colour ?? 0, prev);
    if (!p) { prev = null; run = null; return; }
    if (run && run.id === p.id && run.row === p.row && p.col === run.col + run.len) run.len += 1;
    else {
      run = { start: x, len: 1, id: p.id, row: p.row, col: p.col };
      runs.push(run);
    }
    prev = p;
  });
  return runs;
}

// ---- pictures laid by ---------------------------------------------------------------------------

// Pictures of views that were disposed, for a new view of the same session: key
// (runner id, ":", session id) → picture map; oldest first.
const laidBy = new Map();

const bytesOf = (pics) => { let n = 0; for (const p of pics.values()) n += p.bytes; return n; };

/** Removes and answers the pictures laid by under key (an empty map when none). */
export function takePictures(key) {
  const pics = laidBy.get(key);
  laidBy.delete(key);
  return pics ?? new Map();
}

/** Closes and forgets the pictures laid by under key. */
export function forgetPictures(key) {
  const pics = laidBy.get(key);
  if (!pics) return;
  for (const p of pics.values()) closeImage(p);
  laidBy.delete(key);
}

/** Forgets the laid-by pictures of a runner's sessions that are not live any more. */
export function keepPicturesOf(rid, live) {
  for (const key of [...laidBy.keys()]) {
    if (!key.startsWith(`${rid}:`)) continue;
    const sid = key.slice(rid.length + 1);
    if (!(live?.has?.(sid))) forgetPictures(key);
  }
}

export function laidByNow() {
  let total = 0;
  for (const pics of laidBy.values()) total += bytesOf(pics);
  return { keys: [...laidBy.keys()], bytes: total };
}

/** Lays a disposed view's pictures by under key, within LAID_BY_MAX over all sessions. */
export function layBy(key, pics) {
  if (!pics.size) return;
  forgetPictures(key);
  for (const p of pics.values()) if (p.bitmap === null) p.bitmap = undefined;
  laidBy.set(key, pics);
  let total = laidByNow().bytes;
  for (const k of [...laidBy.keys()]) {
    if (total <= LAID_BY_MAX) break;
    if (k === key) continue;
    total -= bytesOf(laidBy.get(k));
    forgetPictures(k);
  }
}

// ---- decoding and painting ------------------------------------------------------------------

function b64Bytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

/** The width and height a PNG's header declares, or null when it is no PNG. */
export function pngSize(bytes) {
  if (bytes.length < 24 || bytes[0] !== 0x89 || bytes[1] !== 0x50 || bytes[12] !== 0x49 || bytes[13] !== 0x48) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  return { width: v.getUint32(16), height: v.getUint32(20) };
}

/** Whether a raw picture of this size may be decoded. */
export const rawSizeOk = (w, h) => w > 0 && h > 0 && w * h * 4 <= PIXELS_MAX;

async function decodeImage(pic) {
  const bytes = b64Bytes(pic.data.join(''));
  if (pic.format === 100) {
    const size = pngSize(bytes);
    // Checked before decoding: a small file must not make the page decode gigabytes.
    if (!size || size.width * size.height * 4 > PIXELS_MAX) throw new Error('png picture size');
    if (globalThis.crypto?.subtle) {
      const d = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
      pic.sha256 = [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
    }
    return createImageBitmap(new Blob([bytes], { type: 'image/png' }));
  }
  const { width: w, height: h } = pic;
  if (!rawSizeOk(w, h)) throw new Error('raw picture size');
  const rgba = new Uint8ClampedArray(w * h * 4);
  if (pic.format === 24) {
    for (let i = 0, o = 0; i + 2 < bytes.length && o < rgba.length; i += 3, o += 4) {
      rgba[o] = bytes[i]; rgba[o + 1] = bytes[i + 1]; rgba[o + 2] = bytes[i + 2]; rgba[o + 3] = 255;
    }
  } else {
    rgba.set(bytes.subarray(0, rgba.length));
  }
  return createImageBitmap(new ImageData(rgba, w, h));
}

function fgNumber(cell) {
  if (cell.isFgDefault()) return 0;
  return cell.getFgColor() >>> 0;
}

/** The canvas and the pointer handling of one terminal view's pictures. */
export class KittyLayer {
  constructor(term, stream, { sourceOpener = null, show, open, key = null } = {}) {
    this.key = key;
    this.term = term;
    this.stream = stream;
    this.sourceOpener = sourceOpener;
    this.show = show;
    this.open = open;
    this.painted = false;
    this.raf = null;
    this.disposed = false;
    this.press = null;
    this.swallow = false;
    const screen = term.element?.querySelector('.xterm-screen');
    this.screen = screen;
    if (!screen) return;
    const doc = screen.ownerDocument;
    this.canvas = doc.createElement('canvas');
    this.canvas.className = 'kitty-layer';
    this.canvas.style.cssText = 'position:absolute;left:0;top:0;pointer-events:none;z-index:3;';
    screen.append(this.canvas);
    stream.onChange = () => this.schedule();
    this.offs = [term.onResize?.(() => this.schedule()), term.onRender?.(() => this.paint())];
    this.host = term.element;
    this._down = (e) => this.onDown(e);
    this._up = (e) => this.onUp(e);
    this._click = (e) => { if (this.swallow) { this.swallow = false; e.preventDefault(); e.stopPropagation(); } };
    this.host.addEventListener('mousedown', this._down, true);
    this.host.addEventListener('mouseup', this._up, true);
    this.host.addEventListener('click', this._click, true);
  }

  schedule() {
    if (this.raf !== null || this.disposed) return;
    this.raf = requestAnimationFrame(() => { this.raf = null; this.paint(); });
  }

  _cells(line) {
    const cells = [];
    const scratch = this.term.buffer.active.getNullCell?.();
    for (let x = 0; x < this.term.cols; x += 1) {
      const c = line.getCell(x, scratch);
      if (!c) { cells.push(null); continue; }
      const s = c.getChars();
      cells.push(s ? { chars: [...s].map((ch) => ch.codePointAt(0)), colour: fgNumber(c) } : null);
    }
    return cells;
  }

  _metrics() {
    const r = this.screen.getBoundingClientRect();
    const dims = this.term._core?._renderService?.dimensions?.css?.cell;
    const cw = dims?.width > 0 ? dims.width : r.width / this.term.cols;
    const ch = dims?.height > 0 ? dims.height : r.height / this.term.rows;
    return { r, cw, ch };
  }

  paint() {
    if (this.disposed || !this.canvas) return;
    if (!this.stream.pictures.size && !this.stream.placed && !this.painted) return;
    const { r, cw, ch } = this._metrics();
    const dpr = globalThis.devicePixelRatio || 1;
    const W = Math.round(r.width * dpr);
    const H = Math.round(r.height * dpr);
    if (this.canvas.width !== W || this.canvas.height !== H) {
      this.canvas.width = W;
      this.canvas.height = H;
      this.canvas.style.width = `${r.width}px`;
      this.canvas.style.height = `${r.height}px`;
    }
    const ctx = this.canvas.getContext('2d');
    ctx.clearRect(0, 0, W, H);
    this.painted = true;
    const buf = this.term.buffer.active;
    const theme = this.term.options?.theme ?? {};
    const snap = (v) => Math.round(v * dpr);
    for (let y = 0; y < this.term.rows; y += 1) {
      const line = buf.getLine(buf.viewportY + y);
      if (!line || !line.translateToString(false).includes('\u{10EEEE}')) continue;
      for (const run of runsOf(this._cells(line))) {
        const x0 = snap(run.start * cw);
        const x1 = snap((run.start + run.len) * cw);
        const y0 = snap(y * ch);
        const y1 = snap((y + 1) * ch);
        ctx.fillStyle = theme.background || '#000';
        ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
        const pic = this.stream.pictures.get(run.id);
        if (pic && !pic.broken && pic.cols > 0 && pic.rows > 0) {
          if (pic.bitmap === undefined) this.decode(run.id, pic);
          if (pic.bitmap) {
            this.stream.touch(run.id);
            ctx.save();
            ctx.beginPath();
            ctx.rect(x0, y0, x1 - x0, y1 - y0);
            ctx.clip();
            const left = (run.start - run.col) * cw;
            const top = (y - run.row) * ch;
            ctx.drawImage(pic.bitmap, snap(left), snap(top), snap(pic.cols * cw), snap(pic.rows * ch));
            ctx.restore();
          }
          continue;
        }
        if (run.row === 0 && run.col === 0) {
          ctx.fillStyle = theme.foreground || '#c8c8c8';
          ctx.font = `${Math.round((this.term.options?.fontSize ?? 13) * dpr)}px ${this.term.options?.fontFamily ?? 'monospace'}`;
          ctx.textBaseline = 'middle';
          ctx.fillText('[image]', x0 + 2, (y0 + y1) / 2);
        }
      }
    }
  }

  decode(id, pic) {
    pic.bitmap = null;
    decodeImage(pic).then((bmp) => {
      if (this.disposed || this.stream.pictures.get(id) !== pic) { bmp.close?.(); return; }
      pic.bitmap = bmp;
      pic.bytes = bmp.width * bmp.height * 4;
      pic.data = [];
      this.stream.trim();
      this.schedule();
    }, () => {
      pic.broken = true;
      pic.data = [];
      pic.bytes = 0;
      this.schedule();
    });
  }

  // The decoded picture under a pointer event, or null.
  pictureAt(e) {
    if (!this.screen) return null;
    const { r, cw, ch } = this._metrics();
    const x = Math.floor((e.clientX - r.left) / cw);
    const y = Math.floor((e.clientY - r.top) / ch);
    if (x < 0 || y < 0 || x >= this.term.cols || y >= this.term.rows) return null;
    const buf = this.term.buffer.active;
    const line = buf.getLine(buf.viewportY + y);
    if (!line) return null;
    const run = runsOf(this._cells(line)).find((u) => x >= u.start && x < u.start + u.len);
    const pic = run ? this.stream.pictures.get(run.id) : null;
    return pic?.bitmap ? { id: run.id, pic } : null;
  }

  onDown(e) {
    if (e.button !== 0) return;
    const hit = this.pictureAt(e);
    if (!hit) return;
    e.preventDefault();
    e.stopPropagation();
    this.press = { id: hit.id, ext: e.ctrlKey || e.metaKey };
  }

  onUp(e) {
    const press = this.press;
    this.press = null;
    if (!press || e.button !== 0) return;
    const hit = this.pictureAt(e);
    e.preventDefault();
    e.stopPropagation();
    this.swallow = true;
    if (!hit || hit.id !== press.id) return;
    const run = press.ext
      ? (this.open ?? (() => Promise.resolve()))(hit.pic.bitmap, hit.pic.sha256, this.sourceOpener)
      : Promise.resolve().then(() => this.show?.(hit.pic.bitmap));
    Promise.resolve(run).catch((err) => console.warn('ombrel: opening the picture failed', err));
  }

  dispose() {
    this.disposed = true;
    if (this.raf !== null) cancelAnimationFrame(this.raf);
    for (const off of this.offs ?? []) off?.dispose?.();
    this.host?.removeEventListener('mousedown', this._down, true);
    this.host?.removeEventListener('mouseup', this._up, true);
    this.host?.removeEventListener('click', this._click, true);
    this.canvas?.remove();
    const pics = this.stream.pictures;
    this.stream.pictures = new Map();
    if (this.key) layBy(this.key, pics);
    else for (const p of pics.values()) closeImage(p);
  }
}
