// The direct view's seen rule and the sessions a view menu acts on.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { directSeenDecision, viewSessions } = await import('../../../web/js/app/views.js');

test('the direct view marks an unread episode seen once, and only while really looked at', () => {
  const unread = { unread: true, unread_at: 7 };
  const base = { directActive: true, rid: 'r', sid: 's', detailUp: false, face: 'terminal', session: unread, visible: true, focused: true, open: true };
  const key = 'r\ns\n7';
  const rows = [
    [{}, null, { key }],
    [{}, key, {}],
    [{}, 'r\ns\n6', { key }],
    [{ session: { unread: true, unread_at: 8 } }, key, { key: 'r\ns\n8' }],
    [{ session: { unread: false } }, key, { clear: true }],
    [{ session: null }, key, { clear: true }],
    [{ directActive: false }, null, {}],
    [{ sid: undefined }, null, {}],
    [{ detailUp: true }, null, {}],
    [{ face: 'detail' }, null, {}],
    [{ visible: false }, null, {}],
    [{ focused: false }, null, {}],
    [{ open: false }, null, {}],
    [{ session: { ...unread, unreachable: true } }, null, {}],
  ];
  for (const [over, last, want] of rows) assert.deepEqual(directSeenDecision({ ...base, ...over }, last), want, JSON.stringify(over));
});

test('a view menu acts on each session of the view once, in tree order', () => {
  const leaf = (id, sess) => ({ id, kind: 'leaf', sess });
  const view = {
    kind: 'free',
    root: { id: 1, kind: 'split', dir: 'row', ra: 0.5,
      a: leaf(2, { rid: 'a', sid: '1' }),
      b: { id: 3, kind: 'split', dir: 'col', ra: 0.5, a: leaf(4, null), b: { id: 5, kind: 'split', dir: 'row', ra: 0.5, a: leaf(6, { rid: 'a', sid: '1' }), b: leaf(7, { rid: 'b', sid: '1' }) } } },
  };
  assert.deepEqual(viewSessions(view), [{ rid: 'a', sid: '1' }, { rid: 'b', sid: '1' }]);
  assert.deepEqual(viewSessions({ kind: 'direct' }), []);
  assert.deepEqual(viewSessions(null), []);
});
