// The settings editors' waits for a runner's reply: one listener per request,
// gone with the reply (whatever it holds, however late) or with the link's close,
// so a runner that never answers leaves nothing listening once the link goes.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { createRunnerEditor } = await import('../../../web/js/core/settings/runner-editor.js');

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

test('a runner that never answers: the wait ends when the link closes', () => {
  const conn = countingConn();
  const { ed, store } = editorOn(conn);
  for (let i = 0; i < 5; i++) ed.fetchSettings('r');
  assert.equal(conn.listening(), 5);
  conn.dispatchEvent(new Event('close'));
  assert.equal(conn.listening(), 0);
  // a reply after the wait ended changes nothing
  conn.reply({ op: 'error', id: conn.sent[0].id, message: 'late' });
  assert.equal(store.runners.get('r').settingsError, undefined);
});

test('a refusal that comes late is still taken; a reply without op ends the wait', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const conn = countingConn();
  const { ed, store } = editorOn(conn);
  ed.fetchSettings('r');
  ed.fetchSettings('r');
  conn.reply({ id: conn.sent[1].id, message: 'no op here' });
  assert.equal(conn.listening(), 1);
  t.mock.timers.tick(10 * 60_000);
  assert.equal(conn.listening(), 1);
  conn.reply({ op: 'error', id: conn.sent[0].id, message: 'the settings file is locked' });
  assert.equal(store.runners.get('r').settingsError, 'the settings file is locked');
  assert.equal(conn.listening(), 0);
});
