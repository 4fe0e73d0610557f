// One connection to the hub (a runner's or the control connection) over the
// transport channel the registry provides. Frames are decoded here and raised
// as "stdout", "graphics" and "json"; replies are picked by their consumers.
import { capability } from './core/registry.js';
import {
  OP, FRAME_MAX, HEADER_LEN, encodeStream, encodeJson, decodeStream, decodeJson, opcodeOf,
} from './ombrel.js';

export {
  RECONNECT_START_MS, RECONNECT_CAP_MS, nextBackoff, onTlsHandshakeFail,
} from './transport/channel.js';

// The largest input one Stdin frame can carry.
export const STDIN_CHUNK_MAX = FRAME_MAX - HEADER_LEN;

// Cuts input into pieces of at most `max` bytes, never inside a UTF-8
// sequence, so each piece is valid text on its own.
export function splitUtf8(bytes, max = STDIN_CHUNK_MAX) {
  if (bytes.length <= max) return [bytes];
  const out = [];
  let start = 0;
  while (bytes.length - start > max) {
    let end = start + max;
    // Step back over continuation bytes (10xxxxxx) to a sequence start.
    while (end > start && (bytes[end] & 0xc0) === 0x80) end--;
    if (end === start) end = start + max;
    out.push(bytes.subarray(start, end));
    start = end;
  }
  out.push(bytes.subarray(start));
  return out;
}

export class WsConn extends EventTarget {
  constructor(url) {
    super();
    const factory = capability('transport');
    if (!factory) throw new Error('ombrel: no transport capability registered — boot must load an edition pack first');
    this.url = url;
    this.channel = factory(url);
    this.channel.addEventListener('open', () => this._emit('open'));
    this.channel.addEventListener('close', () => this._emit('close'));
    this.channel.addEventListener('message', (ev) => this._onMessage(ev.detail));
  }

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  _onMessage(data) {
    try {
      const frame = data instanceof Uint8Array ? data : new Uint8Array(data);
      const op = opcodeOf(frame);
      if (op === OP.Stdout) this._emit('stdout', decodeStream(frame));
      else if (op === OP.Graphics) this._emit('graphics', decodeStream(frame));
      else if (op === OP.Event || op === OP.Control || op === OP.ControlEvent) {
        const { json } = decodeJson(frame);
        if (json !== null) this._emit('json', json);
      }
    } catch (err) {
      console.warn('ombrel: dropped undecodable frame', err);
    }
  }

  connect() { return this.channel.connect(); }
  stop() { return this.channel.stop(); }
  reconnectNow() { return this.channel.reconnectNow(); }
  bufferedAmount() { return this.channel.bufferedAmount(); }
  isOpen() { return this.channel.isOpen(); }

  send(frame) { this.channel.send(frame); }

  // Input larger than one frame goes as several Stdin frames, in order.
  sendStdin(sid, payload) {
    for (const piece of splitUtf8(payload)) this.send(encodeStream(OP.Stdin, sid, 0n, piece));
  }

  sendControl(obj) { this.send(encodeJson(OP.Control, obj)); }
  sendControlHello() { this.send(encodeJson(OP.ControlHello, { op: 'hello' })); }
  sendControlUp(obj) { this.send(encodeJson(OP.ControlHello, obj)); }
  sendResize(obj) { this.send(encodeJson(OP.Resize, obj)); }
  sendUpload(uploadId, seq, payload) { this.send(encodeStream(OP.UploadChunk, uploadId, seq, payload)); }
}
