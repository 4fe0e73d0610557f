import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

// A tab's first load: its session storage holds no tab id yet when the codec loads.
const tabStore = new Map();
globalThis.sessionStorage = { getItem: (k) => tabStore.get(k) ?? null, setItem: (k, v) => tabStore.set(k, String(v)) };
const codec = await import('../../../web/js/ombrel.js');
delete globalThis.sessionStorage;
const {
  OP, HEADER_LEN, FRAME_MAX, UPLOAD_CHUNK_MAX, encodeStream, encodeUpload, decodeStream, encodeJson, decodeJson,
  opcodeOf, bytesToUuid, uuidToBytes, b64ToBytes, toHex, hexToBytes, reqTagOf, REQ_TAG, mintRequestId, ownsRequestId,
} = codec;

test('limits and kinds', () => {
  assert.equal(HEADER_LEN, 25);
  assert.equal(FRAME_MAX, 65519);
  assert.equal(UPLOAD_CHUNK_MAX, 65494);
  assert.deepEqual(Object.values(OP), [0, 1, 2, 3, 4, 5, 6, 16, 17]);
  assert.ok(Object.isFrozen(OP));
});

test('stream frames round-trip with exact sequence numbers', () => {
  const sid = uuidToBytes('0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081');
  for (const seq of [0n, 1n, 2n ** 53n + 1n, 2n ** 64n - 1n]) {
    const f = encodeStream(OP.Stdout, sid, seq, new Uint8Array([104, 105]));
    const d = decodeStream(f);
    assert.equal(d.op, 0);
    assert.equal(d.seq, seq);
    assert.equal(bytesToUuid(d.sid), '0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081');
    assert.deepEqual([...d.payload], [104, 105]);
  }
  assert.ok(decodeStream(encodeStream(0, sid, 2n ** 53n + 1n)).seq > decodeStream(encodeStream(0, sid, 2n ** 53n)).seq);
  assert.equal(decodeStream(new Uint8Array(25)).payload.length, 0);
  assert.throws(() => decodeStream(new Uint8Array(24)), /ombrel: short frame/);
  assert.equal(encodeUpload(sid, 3n, new Uint8Array(4))[0], OP.UploadChunk);
});

test('json frames, opcodes, uuid and hex', () => {
  const f = encodeJson(OP.Control, { op: 'list', id: 7, s: 'ž' });
  assert.equal(opcodeOf(f), 3);
  assert.deepEqual(decodeJson(f), { op: 3, json: { op: 'list', id: 7, s: 'ž' } });
  assert.equal(opcodeOf(new Uint8Array(0)), null);
  assert.throws(() => decodeJson(new Uint8Array([3, 123])));
  assert.equal(bytesToUuid(uuidToBytes('ABCDEF01-2345-6789-ABCD-EF0123456789')), 'abcdef01-2345-6789-abcd-ef0123456789');
  assert.equal(toHex(hexToBytes('00ff10a5')), '00ff10a5');
});

test('base64: RFC 4648 section 10 vectors and refusals', () => {
  const vectors = [['', ''], ['Zg==', 'f'], ['Zm8=', 'fo'], ['Zm9v', 'foo'], ['Zm9vYg==', 'foob'], ['Zm9vYmE=', 'fooba'], ['Zm9vYmFy', 'foobar']];
  for (const [b64, text] of vectors) assert.equal(new TextDecoder().decode(b64ToBytes(b64)), text);
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  assert.deepEqual(b64ToBytes(Buffer.from(all).toString('base64')), all);
  for (const bad of ['Zm9v!', 'Z', 'Zm9v====', 'Zm 9v', '%%%%']) assert.throws(() => b64ToBytes(bad), /not base64/, bad);
});

test('request ids carry the tab tag', () => {
  // h over "ab" = 97*31 + 98 = 3105
  assert.equal(reqTagOf('ab'), 3105 * 2 ** 32);
  const t1 = reqTagOf('2f1c0c6e-6f7a-4d1e-9a55-0b8d9d1f3a10');
  const t2 = reqTagOf('7c4b5d3e-1a2b-4c3d-8e9f-a0b1c2d3e4f5');
  assert.notEqual(t1, t2);
  assert.ok(t1 % 2 ** 32 === 0 && t1 / 2 ** 32 < 2 ** 20);
  const a = mintRequestId();
  const b = mintRequestId();
  assert.equal(b, a + 1);
  assert.equal(a - REQ_TAG, 1);
  assert.ok(ownsRequestId(a) && !ownsRequestId(a + 2 ** 32) && b < 2 ** 52);
  // the tag is the one of the tab id stored on the first load, which later loads read again
  assert.ok(tabStore.get('ombrel-client-tab'));
  assert.equal(REQ_TAG, reqTagOf(tabStore.get('ombrel-client-tab')));
});

// Outside reference: the runner's own frame reader classifies what the page builds.
const decoder = path.join(process.env.OMBREL_BUILD_DIR ?? 'build/dev', 'proto-decode');
test('frames the page builds read back in the runner codec', { skip: !existsSync(decoder) && `no ${decoder} (build the proto-decode target)` }, () => {
  const run = (frame) => spawnSync(decoder, { input: Buffer.from(frame) }).stdout.toString().trim();
  const sidText = '0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081';
  const sid = uuidToBytes(sidText);
  assert.equal(run(encodeStream(OP.Stdin, sid, 0n, new TextEncoder().encode('echo hi\r'))), `stdin ${sidText} 8 bytes`);
  assert.equal(run(encodeUpload(sid, 2n ** 40n + 3n, new Uint8Array(UPLOAD_CHUNK_MAX))), `chunk ${sidText} seq=${2n ** 40n + 3n} ${UPLOAD_CHUNK_MAX} bytes`);
  const id = REQ_TAG + 4095;
  assert.equal(run(encodeJson(OP.Control, { op: 'list', id })), `request list id=${id}`);
  assert.equal(run(encodeJson(OP.Control, { op: 'seen', id: 9, session_id: sidText })), 'request seen id=9');
  assert.match(run(encodeJson(OP.Resize, { session_id: sidText, cols: 120, rows: 40, mode: 'hard', view_id: null })), new RegExp(`^resize ${sidText} 120x40 hard`));
});
