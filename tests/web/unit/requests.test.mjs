// Session requests' pure rules: typed addresses checked before anything is sent,
// the connect params in their order, and the session actions menu's items.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { checkAddress, sshParams, sessionMenuModel, isBackgroundClick } = await import('../../../web/js/app/requests.js');

test('typed addresses', () => {
  const rows = [
    [{ host: 'box', user: 'me', port: '2222' }, { ok: true, machine: { host: 'box', user: 'me', port: 2222 } }],
    [{ host: ' box ' }, { ok: true, machine: { host: 'box' } }],
    [{ host: '[::1]', port: 22 }, { ok: true, machine: { host: '[::1]', port: 22 } }],
    [{ host: '' }, 'A host is required'], [{}, 'A host is required'], [null, 'A host is required'],
    [{ host: '-oProxyCommand=x' }, 'bad host'], [{ host: 'a b' }, 'bad host'], [{ host: 'a;b' }, 'bad host'], [{ host: 'x'.repeat(254) }, 'bad host'],
    [{ host: 'h', user: '-l' }, 'bad user'], [{ host: 'h', user: 'a b' }, 'bad user'], [{ host: 'h', user: 'a\u0007' }, 'bad user'],
    [{ host: 'h', user: 'u'.repeat(65) }, 'bad user'], [{ host: 'h', user: 'u'.repeat(64) }, { ok: true, machine: { host: 'h', user: 'u'.repeat(64) } }],
    [{ host: 'h', port: 0 }, 'bad port'], [{ host: 'h', port: 65536 }, 'bad port'], [{ host: 'h', port: '22x' }, 'bad port'], [{ host: 'h', port: 1.5 }, 'bad port'],
  ];
  for (const [input, want] of rows) {
    const got = checkAddress(input);
    if (typeof want === 'string') {
      assert.equal(got.ok, false, JSON.stringify(input));
      if (want === 'A host is required') assert.equal(got.error, want);
    } else {
      assert.deepEqual(got, want, JSON.stringify(input));
    }
  }
});

test('connect params: user, port as text, host, in that order, each only when declared', () => {
  const all = { params: ['host', 'port', 'user', 'screen'] };
  assert.deepEqual(sshParams(all, { host: 'h', user: 'me', port: 2222 }), [['user', 'me'], ['port', '2222'], ['host', 'h']]);
  assert.deepEqual(sshParams({ params: [{ name: 'host' }] }, { host: 'h', user: 'me', port: 2222 }), [['host', 'h']]);
  assert.deepEqual(sshParams(all, { host: 'h' }, 2), [['host', 'h'], ['screen', '2']]);
  assert.equal(sshParams({ params: ['host'] }, { host: 'h' }, 1), null);
});

test('session actions menu: items by acting, dead or alive, type and pane', () => {
  const ids = (c) => sessionMenuModel({ mayAct: true, known: true, dead: false, renamable: false, resumable: true, resumeLabel: 'Resume', hasTerm: false, paneNode: false, ...c })
    .map((i) => (i.separator ? '|' : i.children ? `${i.id}(${i.children.map((k) => k.id).join(',')})` : i.id));
  assert.deepEqual(ids({}), ['settings', 'fix(redraw)', 'restart', 'terminate']);
  assert.deepEqual(ids({ dead: true }), ['settings', 'resume', 'close']);
  assert.deepEqual(ids({ dead: true, resumable: false, hasTerm: true }), ['settings', 'fix(reset)', 'close']);
  assert.deepEqual(ids({ renamable: true, paneNode: true }), ['rename', 'fix(redraw)', 'restart', 'terminate', '|', 'split(split-right,split-down)', '|', 'close-pane']);
  assert.deepEqual(ids({ mayAct: false }), ['settings']);
  assert.deepEqual(ids({ mayAct: false, paneNode: true }), ['split(split-right,split-down)', '|', 'close-pane']);
  const danger = (c) => sessionMenuModel({ mayAct: true, known: true, dead: false, ...c }).find((i) => i.id === 'terminate').danger;
  assert.deepEqual([danger({ paneNode: false }), danger({ paneNode: true })], [true, false]);
  assert.deepEqual([isBackgroundClick({ ctrlKey: true }), isBackgroundClick({ metaKey: true }), isBackgroundClick({}), isBackgroundClick(null)], [true, true, false, false]);
});
