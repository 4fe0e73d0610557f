// Frame codec speed: encoding plus decoding 16 KiB stream frames against a
// plain Uint8Array.set copy of the same bytes (target: at least 0.5×).
//   node bench/web/codec.mjs
import { encodeStream, decodeStream, OP } from '../../web/js/ombrel.js';

const PAYLOAD = 16 * 1024;
const ROUNDS = 200_000;
const payload = new Uint8Array(PAYLOAD).map((_, i) => i * 7);
const sid = new Uint8Array(16).fill(3);
let sink = 0;

function codec() {
  for (let i = 0; i < ROUNDS; i++) {
    const f = decodeStream(encodeStream(OP.Stdout, sid, BigInt(i), payload));
    sink += f.payload[i & 1023] + Number(f.seq & 1n);
  }
}

// The reference: a new buffer of the frame's size and one copy into it.
function copyNew() {
  for (let i = 0; i < ROUNDS; i++) {
    const out = new Uint8Array(25 + PAYLOAD);
    out.set(payload, 25);
    sink += out[25 + (i & 1023)];
  }
}

// A second reference: copying into one buffer made once.
const reused = new Uint8Array(25 + PAYLOAD);
function copyReused() {
  for (let i = 0; i < ROUNDS; i++) {
    reused.set(payload, 25);
    sink += reused[25 + (i & 1023)];
  }
}

function measure(fn) {
  fn(); // warm up
  let best = Infinity;
  for (let r = 0; r < 5; r++) {
    const t0 = process.hrtime.bigint();
    fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return (ROUNDS * PAYLOAD) / best / 2 ** 30;
}

const c = measure(codec);
const n = measure(copyNew);
const u = measure(copyReused);
console.log(`encode+decode 16 KiB frames: ${c.toFixed(2)} GiB/s`);
console.log(`Uint8Array.set into a new frame-sized buffer: ${n.toFixed(2)} GiB/s  → ratio ${(c / n).toFixed(2)}× (target ≥ 0.5×)`);
console.log(`Uint8Array.set into one reused buffer: ${u.toFixed(2)} GiB/s  → ratio ${(c / u).toFixed(2)}×`);
if (sink === 42) console.log('');
