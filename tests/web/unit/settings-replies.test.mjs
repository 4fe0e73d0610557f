// The settings editors' waits for a runner's reply: one listener per request,
// gone with the reply, with the link's close, or after the wait runs out, so a
// runner that never answers leaves nothing listening.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { createRunnerEditor } = await import('../../../web/js/core/settings/runner-editor.js');
const { REPLY_WAIT_MS } = await import('../../../web/js/core/settings/one-reply.js');

// A runner connection that counts its "json" listeners and keeps what was sent.
function countingConn() {
  const conn = new EventTarget();
  const add = conn.addEventListener.bind(conn);
  const remove = conn.removeEventListener.bind(conn);
  const live = new Set();
  conn.addEventListener = (type, fn, o) => { if (type === 'json') live.add(fn); add(type, fn, o); };
  conn.removeEventListener = (type, fn, o) => { if (type === 'json') live.delete(fn); remove(type, fn, o); };
  conn.sent = [];
  conn.sendControl = (m) => conn.sent.push(m);
  conn.isOpen = () => true;
  conn.listening = () => live.size;
  conn.reply = (m) => conn.dispatchEvent(Object.assign(new Event('json'), { detail: m }));
  return conn;
}

function editorOn(conn) {
  const store = { runners: new Map([['r', { id: 'r', settings: { version: 1 } }]]) };
  let redraws = 0;
  const ed = createRunnerEditor({ store, connFor: () => conn, showToast: () => {}, rerender: () => { redraws += 1; } });
  return { ed, store, redraws: () => redraws };
}

test('a reply ends the wait; an error reply is taken once', () => {
  const conn = countingConn();
  const { ed, store, redraws } = editorOn(conn);
  ed.fetchSettings('r');
  assert.equal(conn.listening(), 1);
  const { id } = conn.sent[0];
  assert.equal(typeof id, 'number');
  conn.reply({ op: 'error', id, message: 'no settings here' });
  assert.equal(conn.listening(), 0);
  assert.equal(store.runners.get('r').settingsError, 'no settings here');
  conn.reply({ op: 'error', id, message: 'again' });
  assert.equal(redraws(), 1);
});

test('a runner that never answers: the wait ends when the link closes, or after the limit', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  for (const end of ['close', 'time']) {
    const conn = countingConn();
    const { ed, store } = editorOn(conn);
    for (let i = 0; i < 5; i++) ed.fetchSettings('r');
    assert.equal(conn.listening(), 5, end);
    if (end === 'close') conn.dispatchEvent(new Event('close'));
    else t.mock.timers.tick(REPLY_WAIT_MS);
    assert.equal(conn.listening(), 0, end);
    // a reply after the wait ended changes nothing
    conn.reply({ op: 'error', id: conn.sent[0].id, message: 'late' });
    assert.equal(store.runners.get('r').settingsError, undefined, end);
  }
});
