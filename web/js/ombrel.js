// Frame codec of the hub link: one binary message is one frame. Stream frames
// carry a 16-byte id and an exact 64-bit sequence number (BigInt) behind the
// kind byte; every other frame is the kind byte followed by UTF-8 JSON.

import { clientTabIdentity } from './env.js';

export const OP = Object.freeze({
  Stdout: 0, Stdin: 1, Event: 2, Control: 3, Resize: 4, UploadChunk: 5, Graphics: 6,
  ControlHello: 16, ControlEvent: 17,
});

export const HEADER_LEN = 25;
export const FRAME_MAX = 65535 - 16;
export const UPLOAD_CHUNK_MAX = FRAME_MAX - HEADER_LEN;

const enc = new TextEncoder();
const dec = new TextDecoder();

function asBytes(frame) {
  if (frame instanceof Uint8Array) return frame;
  if (ArrayBuffer.isView(frame)) return new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
  return new Uint8Array(frame);
}

export function encodeStream(kind, id, seq, payload) {
  const body = payload ?? new Uint8Array(0);
  const out = new Uint8Array(HEADER_LEN + body.length);
  out[0] = kind;
  out.set(id, 1);
  new DataView(out.buffer).setBigUint64(17, BigInt(seq), false);
  out.set(body, HEADER_LEN);
  return out;
}

export function encodeUpload(uploadId, seq, bytes) {
  return encodeStream(OP.UploadChunk, uploadId, seq, bytes);
}

export function decodeStream(frame) {
  const b = asBytes(frame);
  if (b.length < HEADER_LEN) throw new Error('ombrel: short frame');
  const seq = new DataView(b.buffer, b.byteOffset, b.byteLength).getBigUint64(17, false);
  return { op: b[0], sid: b.subarray(1, 17), seq, payload: b.subarray(HEADER_LEN) };
}

export function encodeJson(kind, obj) {
  const text = enc.encode(JSON.stringify(obj));
  const out = new Uint8Array(1 + text.length);
  out[0] = kind;
  out.set(text, 1);
  return out;
}

export function decodeJson(frame) {
  const b = asBytes(frame);
  return { op: b[0], json: JSON.parse(dec.decode(b.subarray(1))) };
}

export function opcodeOf(frame) {
  const b = asBytes(frame);
  return b.length ? b[0] : null;
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

export function toHex(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]];
  return s;
}

export function hexToBytes(hex) {
  const n = hex.length >> 1;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

export function bytesToUuid(b) {
  const h = toHex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
}

export function uuidToBytes(text) {
  return hexToBytes(String(text).replace(/-/g, ''));
}

// Standard base64 (RFC 4648, section 4). Padding is optional on input;
// anything outside the alphabet fails, so a mangled snapshot never reaches
// the screen as garbage.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_INDEX = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; i++) B64_INDEX[B64.charCodeAt(i)] = i;

export function b64ToBytes(text) {
  let s = String(text);
  let end = s.length;
  while (end > 0 && s.charCodeAt(end - 1) === 61 /* = */) end--;
  if (s.length - end > 2 || (s.length % 4 !== 0 && s.length !== end)) throw new Error('ombrel: not base64');
  const rem = end % 4;
  if (rem === 1) throw new Error('ombrel: not base64');
  const out = new Uint8Array(((end >> 2) * 3) + (rem ? rem - 1 : 0));
  let o = 0;
  let acc = 0;
  let bits = 0;
  for (let i = 0; i < end; i++) {
    const c = s.charCodeAt(i);
    const v = c < 256 ? B64_INDEX[c] : -1;
    if (v < 0) throw new Error('ombrel: not base64');
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

// Request ids: the tab's tag in the bits above 2^32 and one page-wide counter
// below, so replies that every client of a runner receives can be told apart.
export function reqTagOf(clientTab) {
  let h = 0;
  for (let i = 0; i < clientTab.length; i++) h = (Math.imul(h, 31) + clientTab.charCodeAt(i)) >>> 0;
  return (h % 2 ** 20) * 2 ** 32;
}

// The tag comes from the tab identity itself (made and stored on first use), so
// that it is the same on a tab's first load as on every later one.
export const REQ_TAG = reqTagOf(clientTabIdentity().client_tab || String(Math.random()));
let counter = 0;

export function mintRequestId() {
  counter += 1;
  return REQ_TAG + counter;
}

export function ownsRequestId(id) {
  return typeof id === 'number' && Math.floor(id / 2 ** 32) * 2 ** 32 === REQ_TAG;
}
