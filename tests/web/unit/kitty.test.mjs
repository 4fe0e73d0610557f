// The picture filter of a terminal view: the protocol's diacritics table and the
// FNV-1a print against their published values, commands taken out whole across
// payloads, placeholders concealed, transfers in chunks, deletes, replays that
// lose to live output, bad input, the placement rules, and the filtered stream
// against raw @xterm/headless on the same bytes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  KittyStream, KittyReplay, DIACRITICS, fnv1a, placeOf, runsOf, PLACEHOLDER, SEQUENCE_MAX,
} from '../../../web/js/kitty.js';

const require = createRequire(import.meta.url);
const { Terminal } = require('../../../web/node_modules/@xterm/headless/lib-headless/xterm-headless.js');
const enc = (s) => new TextEncoder().encode(s);
const dec = (b) => new TextDecoder().decode(b);
const apc = (cmd) => `\x1b_G${cmd}\x1b\\`;
const PH = String.fromCodePoint(PLACEHOLDER);
const dia = (i) => String.fromCodePoint(DIACRITICS[i]);

test('outside references: 297 diacritics from U+0305 to U+1D244; FNV-1a 32 vectors', () => {
  assert.equal(DIACRITICS.length, 297);
  assert.equal(DIACRITICS[0], 0x305);
  assert.equal(DIACRITICS.at(-1), 0x1d244);
  assert.ok(DIACRITICS.every((c, i) => i === 0 || c > DIACRITICS[i - 1]));
  assert.ok(DIACRITICS.every((c) => /\p{Mn}/u.test(String.fromCodePoint(c))));
  assert.deepEqual(['', 'a', 'foobar'].map((s) => fnv1a(s)), [0x811c9dc5, 0xe40c292c, 0xbf9cf968]);
});

test('plain output passes without a copy; a command and a placeholder split over payloads', () => {
  const s = new KittyStream();
  const plain = enc('hello \x1b[1mworld\x1b]0;title\x07 ok');
  assert.equal(s.filter(plain), plain);
  const whole = `a${apc('a=T,f=100,i=7,c=2,r=1;QUJD')}b${PH}${dia(0)}${dia(1)}c`;
  const bytes = enc(whole);
  const cut = bytes.indexOf(0xf4) + 2;
  const halves = [bytes.subarray(0, 5), bytes.subarray(5, cut), bytes.subarray(cut)];
  const out = halves.map((h) => dec(s.filter(h))).join('');
  assert.equal(out, `ab\x1b[8m${PH}${dia(0)}${dia(1)}\x1b[28mc`);
  assert.deepEqual([...s.pictures.keys()], [7]);
  assert.equal(s.pictures.get(7).data.join(''), 'QUJD');
  assert.equal(s.placed, true);
});

test('transfers in chunks, t=f ignored, deletes, bad input, and replays that lose to live output', () => {
  const s = new KittyStream();
  const c1 = 'a=t,f=100,i=9,m=1;AAAA';
  const c2 = 'm=1;BBBB';
  const c3 = 'm=0;CC==';
  s.filter(enc(apc(c1) + apc(c2) + apc(c3)));
  assert.equal(s.pictures.get(9).data.join(''), 'AAAABBBBCC==');
  assert.equal(s.pictures.get(9).print, fnv1a(c3, fnv1a(c2, fnv1a(c1))));
  s.filter(enc(apc('a=t,t=f,i=10;L3RtcC94')));
  assert.ok(!s.pictures.has(10));
  // CAN, SUB or ESC inside a command drop it; output goes on.
  assert.equal(dec(s.filter(enc(`x\x1b_Ga=t,i=11;AA\x18y\x1b_Ga=t,i=12;AA\x1ay\x1b_Ga=t,i=13;AA\x1b[1mz`))), 'xyy\x1b[1mz');
  assert.deepEqual([...s.pictures.keys()], [9]);
  // A command longer than the limit is dropped.
  const big = `a=t,f=100,i=14;${'A'.repeat(SEQUENCE_MAX)}`;
  assert.equal(dec(s.filter(enc(`${apc(big)}after`))), 'after');
  assert.ok(!s.pictures.has(14));
  s.filter(enc(apc('a=t,f=100,i=15;AAAA')));
  s.filter(enc(apc('a=d,d=i,i=9')));
  assert.ok(s.pictures.has(9));
  s.filter(enc(apc('a=d,d=I,i=15')));
  assert.ok(!s.pictures.has(15));
  // Replays after a new attach: an id sent live since then keeps the live picture.
  s.newAttach();
  s.filter(enc(apc('a=t,f=100,i=20;TElWRQ==')));
  const r = new KittyReplay(s);
  r.feed(enc(apc('a=t,f=100,i=20;T0xE') + apc('a=t,f=100,i=21;T0xE')));
  assert.equal(s.pictures.get(20).data.join(''), 'TElWRQ==');
  assert.equal(s.pictures.get(21).data.join(''), 'T0xE');
  // An OSC cut at the end of a payload passes; its end comes with the next.
  assert.equal(dec(s.filter(enc('\x1b]2;ti'))), '\x1b]2;ti');
  assert.equal(dec(s.filter(enc('tle\x07z'))), 'tle\x07z');
});

test('placement: cells without diacritics take row 0 and consecutive columns; the third mark is the high byte', () => {
  const cell = (s, colour) => ({ chars: [...s].map((c) => c.codePointAt(0)), colour });
  const runs = runsOf([cell('x', 0), cell(PH + dia(1) + dia(0), 5), cell(PH, 5), cell(PH, 5), cell(PH, 6), cell(PH + dia(0) + dia(0) + dia(2), 5)]);
  assert.deepEqual(runs, [
    { start: 1, len: 3, id: 5, row: 1, col: 0 },
    { start: 4, len: 1, id: 6, row: 0, col: 0 },
    { start: 5, len: 1, id: 0x2000005, row: 0, col: 0 },
  ]);
  assert.equal(placeOf([PLACEHOLDER], 0, null), null);
  assert.equal(placeOf([PLACEHOLDER, DIACRITICS[0], DIACRITICS[0], DIACRITICS[255]], 0xffffff, null).id, 0xffffffff);
});

test('the filtered stream shows the same text as raw @xterm/headless on the same bytes', async () => {
  const bytes = enc(`one ${apc('a=T,f=100,i=3,c=3,r=1;QUJD')}two\r\n${PH}${dia(0)}${dia(0)}${PH}${PH} three\r\n\x1b[31mred\x1b[0m`);
  const text = async (chunks) => {
    const t = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    for (const c of chunks) await new Promise((r) => t.write(c, r));
    const out = [];
    for (let y = 0; y < 3; y += 1) out.push(t.buffer.active.getLine(y).translateToString(true));
    t.dispose();
    return out;
  };
  const s = new KittyStream();
  const filtered = [bytes.subarray(0, 9), bytes.subarray(9, 40), bytes.subarray(40)].map((b) => s.filter(b).slice());
  assert.deepEqual(await text(filtered), await text([bytes]));
});

test('laid-by pictures: taken by a new view of the same session, forgotten with the session, kept within the limit', async () => {
  const { layBy, takePictures, keepPicturesOf, laidByNow, LAID_BY_MAX } = await import('../../../web/js/kitty.js');
  const pic = (bytes) => ({ bytes, bitmap: undefined, data: [] });
  layBy('r:a', new Map([[1, pic(10)]]));
  layBy('r:b', new Map([[2, pic(20)]]));
  layBy('r:c', new Map());
  assert.deepEqual(laidByNow(), { keys: ['r:a', 'r:b'], bytes: 30 });
  keepPicturesOf('r', new Map([['b', {}]]));
  assert.deepEqual(laidByNow().keys, ['r:b']);
  assert.deepEqual([...takePictures('r:b').keys()], [2]);
  assert.equal(takePictures('r:b').size, 0);
  layBy('q:old', new Map([[1, pic(LAID_BY_MAX - 5)]]));
  layBy('q:new', new Map([[1, pic(10)]]));
  assert.deepEqual(laidByNow().keys, ['q:new']);
  takePictures('q:new');
});
