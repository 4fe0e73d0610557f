// Links in terminal output, outside the terminal: the gate (WHATWG URL), the long
// addresses an agent broke over framed rows, session mentions and handles, and
// which session a mention or a handle names.
import test from 'node:test';
import assert from 'node:assert/strict';
import { linkTarget, shownName, sessionNamed, sessionMentioned, sessionHandled, skeleton } from '../../../web/js/core/link-target.js';
import { longAddressesOnRow } from '../../../web/js/core/long-address.js';
import { mentionsOnRow, handlesOnRow } from '../../../web/js/core/session-mention.js';

const W = 40;
// Rows of a screen W columns wide; a row is text, or [text, {wrapped}].
function screen(rows, inkOf = () => undefined) {
  const made = rows.map((r) => {
    const [text, o = {}] = Array.isArray(r) ? r : [r];
    const cells = [...text];
    while (cells.length < W) cells.push(' ');
    return { cells: cells.slice(0, W), wrapped: !!o.wrapped, inks: cells.map((c, x) => inkOf(c, x)) };
  });
  return (y) => made[y] ?? null;
}

test('the gate: http, https and plain mailto open; other schemes and mailto with other keys do not', () => {
  const cases = [
    ['https://example.com/a b', 'open'], ['HTTP://EXAMPLE.COM/', 'open'], ['ftp://example.com/x', 'none'],
    ['file:///etc/passwd', 'none'], ['mailto:a@b.c?attach=/etc/passwd', 'none'], ['mailto:a@b.c?Subject=hi&BODY=x', 'open'],
    ['javascript:alert(1)', 'none'], ['not a url', 'none'],
  ];
  for (const [url, want] of cases) assert.equal(linkTarget(url).action, want, url);
  assert.equal(linkTarget('https://example.com/a b').url, 'https://example.com/a%20b');
});

test('long address: three rows behind a quote bar, indented 4 columns, make one link of three spans', () => {
  const url = `https://example.com/${'abcdefghij'.repeat(7)}`;
  const r0 = `▎ See ${url}`.slice(0, W);
  const took0 = r0.length - '▎ See '.length;
  const r1 = `▎   ${url.slice(took0)}`.slice(0, W);
  const took1 = r1.length - 4;
  const r2 = `▎   ${url.slice(took0 + took1)}`;
  assert.ok(r2.length < W && took0 + took1 < url.length);
  const read = screen([r0, r1, r2, '']);
  for (const row of [0, 1, 2]) {
    const found = longAddressesOnRow(read, row);
    assert.equal(found.length, 1, `row ${row}`);
    assert.equal(found[0].url, url);
    assert.deepEqual(found[0].spans.map((sp) => [sp.y, sp.from]), [[0, 6], [1, 4], [2, 4]]);
  }
  assert.deepEqual(longAddressesOnRow(read, 3), []);
});

test('long address: a soft wrap at column 0, nine rows, a deep indent and a trailing "." or ")"', () => {
  const piece = 'abcdefghij'.repeat(4).slice(0, W - 4);
  const head = 'x https://h.io/'.padEnd(W, 'p');
  assert.deepEqual(longAddressesOnRow(screen([head, ['q'.repeat(10), { wrapped: true }]]), 1), []);
  const nine = [head, ...Array.from({ length: 8 }, () => `    ${piece}`)];
  assert.deepEqual(longAddressesOnRow(screen(nine), 0), []);
  const eight = [head, ...Array.from({ length: 6 }, () => `    ${piece}`), '    end'];
  assert.equal(longAddressesOnRow(screen(eight), 0).length, 1);
  assert.equal(longAddressesOnRow(screen([head, `${' '.repeat(9)}more`]), 0).length, 0);
  for (const tail of ['end.', 'end)']) {
    const [a] = longAddressesOnRow(screen([head, `    ${tail}`]), 1);
    assert.ok(a.url.endsWith('pend'), a.url);
  }
});

test('mentions: the name and its ref apart; a mark after another braille character starts none', () => {
  const read = screen(['see ⣿[build] and ⣿[api; 1a2b3c4d]', 'or ⣿[web [abcdef]] ⣾⣿[no]', '']);
  assert.deepEqual(mentionsOnRow(read, 0).map((m) => [m.name, m.ref, m.text, m.start.x, m.end.x]),
    [['build', null, 'build', 4, 11], ['api', '1a2b3c4d', 'api; 1a2b3c4d', 17, 32]]);
  assert.deepEqual(mentionsOnRow(read, 1).map((m) => [m.name, m.ref]), [['web', 'abcdef']]);
});

test('handles: after an opener, not after a letter or before "/"; not at a line cut before', () => {
  const read = screen(['ask (@build) or x@mail, @api/v1 @ok-1.', '']);
  assert.deepEqual(handlesOnRow(read, 0).map((h) => h.handle), ['build', 'ok-1']);
  const cut = screen(['a'.repeat(W), ['a'.repeat(W), { wrapped: true }], ['a'.repeat(W), { wrapped: true }], ['@late ', { wrapped: true }]]);
  assert.deepEqual(handlesOnRow(cut, 3), []);
});

test('sessions named, mentioned and handled: own runner first; "one", "many", "none"', () => {
  const runner = (list) => ({ sessions: new Map(list.map((s) => [s.session_id, s])) });
  const runners = new Map([
    ['a', runner([{ session_id: 'a1', session_name: 'build', peer_ref: '1a2b3c4d5e' }, { session_id: 'a2', title: 'API Server' }])],
    ['b', runner([{ session_id: 'b1', session_name: 'build' }, { session_id: 'b2', peer_name: 'api server' }, { session_id: 'b3', session_name: 'web' }])],
  ]);
  assert.deepEqual(sessionNamed(runners, 'a', 'build'), { kind: 'one', rid: 'a', sid: 'a1' });
  assert.deepEqual(sessionNamed(runners, 'x', 'build'), { kind: 'many' });
  assert.deepEqual(sessionNamed(runners, 'a', 'web'), { kind: 'one', rid: 'b', sid: 'b3' });
  assert.deepEqual(sessionNamed(runners, 'a', ''), { kind: 'none' });
  assert.deepEqual(sessionMentioned(runners, 'x', { name: 'zzz', ref: '1a2b3c', text: 'zzz; 1a2b3c' }), { kind: 'one', rid: 'a', sid: 'a1' });
  assert.deepEqual(sessionHandled(runners, 'a', 'API-Server'), { kind: 'one', rid: 'a', sid: 'a2' });
  assert.deepEqual(sessionHandled(runners, 'b', 'api-server'), { kind: 'one', rid: 'b', sid: 'b2' });
  assert.equal(skeleton('  --API__server!!'), 'API-server');
  assert.equal(shownName(`a\u202eb\u0007${'x'.repeat(70)}`), `ab${'x'.repeat(58)}…`);
});

test('underline geometry: range spans, boxes on screen, where the buttons go, RGB inks', async () => {
  const { rangeSpans, underlineBoxes, buttonsBox, inkColor } = await import('../../../web/js/address-underline.js');
  assert.deepEqual(rangeSpans({ start: { x: 5, y: 1 }, end: { x: 3, y: 3 } }, 10), [{ y: 0, from: 4, to: 9 }, { y: 1, from: 0, to: 9 }, { y: 2, from: 0, to: 2 }]);
  assert.deepEqual(rangeSpans({ start: { x: 5, y: 1 }, end: { x: 0, y: 2 } }, 10), [{ y: 0, from: 4, to: 9 }]);
  assert.deepEqual(underlineBoxes([{ y: 4, from: 1, to: 2 }, { y: 9, from: 0, to: 0 }], 3, 5, 10, 20), [{ left: 10, width: 20, top: 20, height: 20 }]);
  assert.deepEqual(buttonsBox({ y: 0, from: 0, to: 3 }, 0, 40, 10, 20), { left: 40, top: 0, side: 20 });
  assert.deepEqual(buttonsBox({ y: 0, from: 0, to: 39 }, 0, 40, 10, 20), { left: 360, top: 20, side: 20 }, 'on the first row: below it');
  assert.deepEqual(buttonsBox({ y: 5, from: 0, to: 39 }, 0, 40, 10, 12), { left: 364, top: 42, side: 18 }, 'otherwise above, at least 18 px');
  assert.equal(inkColor(`${0x3000000}:${0x12ab34}`), '#12ab34');
  assert.equal(inkColor(`${0x1000000}:3`), null);
});
