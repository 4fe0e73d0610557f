import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { SessionStore } = await import('../../../web/js/store.js');

function make() {
  let now = 1_000_000;
  const store = new SessionStore({ now: () => now });
  let changes = 0;
  store.addEventListener('change', () => changes++);
  store.initRunners([{ id: 'local', label: 'This Mac', version: '1.0' }, { id: 'b' }]);
  return { store, clock: (ms) => { now += ms; return now; }, now: () => now, changes: () => changes };
}
const S = (over = {}) => ({ session_id: 's1', state: 'idle', cwd: '/w', session_type: 'claude', title: 'T', ...over });

test('runner start values and runner-wide replies', () => {
  const { store, changes } = make();
  const r = store.runners.get('local');
  assert.deepEqual({ ...r, sessions: r.sessions.size }, {
    id: 'local', label: 'This Mac', addr: '', provider_id: '', version: '1.0', status: 'connecting', collapsed: false,
    sessions: 0, commands: [], settings: null, settingsApi: false, dirs: [], default_cwd: '', roots: [], recent: [], restorable: [],
    restorableListed: false, offersTaken: false, listed: false,
  });
  assert.equal(store.runners.get('b').label, 'b');
  const before = changes();
  assert.equal(store.apply({ op: 'dirs', id: 1, dirs: 'x', default_cwd: 5, roots: ['/'], settings_api: 1 }, 'local'), true);
  assert.deepEqual([r.dirs, r.default_cwd, r.roots, r.settingsApi], [[], '', ['/'], false]);
  store.apply({ op: 'runner_settings', version: '3', plugins: [{ name: 'x' }] }, 'local');
  assert.deepEqual(r.settings, { version: 0, browse: null, catalog: [], caps: null, bus: null, plugins: [{ name: 'x' }], plugins_if_drawn: [], agents: [] });
  for (const op of ['session_types', 'restorable', 'recent', 'dirs', 'runner_settings']) {
    assert.equal(store.apply({ op }, 'nobody'), true);
  }
  assert.equal(changes() - before, 7);
  assert.equal(store.apply({ op: 'bus' }, 'local'), false);
  assert.equal(store.apply(null, 'local'), false);
});

test('offers: told or not, and taken away until the next sessions list', () => {
  const { store } = make();
  const r = store.runners.get('local');
  const offers = (...ids) => store.apply({ op: 'restorable', sessions: ids.map((session_id) => ({ session_id })) }, 'local');
  offers('a', 'b');
  assert.deepEqual([r.restorableListed, r.offersTaken], [true, false]);
  offers('a', 'b', 'c');
  assert.equal(r.offersTaken, false);
  offers('c');
  assert.equal(r.offersTaken, true);
  offers('c');
  assert.equal(r.offersTaken, true, 'until a sessions list says which came back');
  store.apply({ op: 'sessions', sessions: [] }, 'local');
  assert.equal(r.offersTaken, false);
  store.setRunnerStatus('local', 'closed');
  assert.equal(r.restorableListed, false, 'a machine that comes back tells its offers again');
});

test('events create and change session records', () => {
  const { store, clock } = make();
  store.apply({ ev: 'status', session_id: 's1', state: 'working', actor: 'gateway:x', starting: 'yes' }, 'local');
  const s = store.session('local', 's1');
  assert.equal(s.state, 'working');
  assert.equal(s.unreachable, true);
  assert.equal(s.starting, false);
  assert.equal(s.views, 0);
  assert.equal(s.last_ts, null);
  const t = clock(50);
  store.apply({ ev: 'status', session_id: 's1', state: 'idle' }, 'local');
  assert.equal(store.session('local', 's1').rested_at, t);
  store.apply({ ev: 'exit', session_id: 's1', code: 3 }, 'local');
  assert.deepEqual([store.session('local', 's1').state, store.session('local', 's1').exit_code], ['dead', 3]);
  store.apply({ ev: 'status', session_id: 's1', state: 'idle' }, 'local');
  assert.ok(!('exit_code' in store.session('local', 's1')));
  store.apply({ ev: 'title', session_id: 's1', title: 7 }, 'local');
  assert.equal(store.session('local', 's1').title, '');
  store.apply({ ev: 'status', session_id: 's9', state: 'idle' }, 'unknown-runner');
  assert.equal(store.session('unknown-runner', 's9'), null);
  const signals = [];
  store.addEventListener('session-signal', (e) => signals.push(e.detail));
  store.apply({ ev: 'notify', session_id: 's1', text: 'done' }, 'local');
  store.apply({ ev: 'bell', session_id: 's1', text: 'x' }, 'local');
  assert.deepEqual(signals, [{ rid: 'local', sid: 's1', kind: 'notify', text: 'done' }, { rid: 'local', sid: 's1', kind: 'bell', text: '' }]);
});

test('unread and activity keep their first page time', () => {
  const { store, clock } = make();
  const n0 = clock(0);
  store.apply({ ev: 'unread', session_id: 's1', unread: true, unread_since: 500, now_ms: 1500, quiet: true }, 'local');
  let s = store.session('local', 's1');
  assert.deepEqual([s.unread, s.unread_since, s.unread_at, s.unread_age, s.unread_quiet], [true, 500 - (1500 - n0), 500, 1000, true]);
  clock(700);
  store.apply({ ev: 'unread', session_id: 's1', unread: true, unread_since: 500, now_ms: 2500 }, 'local');
  s = store.session('local', 's1');
  assert.equal(s.unread_since, 500 - (1500 - n0));
  const n2 = clock(0);
  store.apply({ ev: 'unread', session_id: 's1', unread: true, unread_since: 900, now_ms: 2500 }, 'local');
  assert.equal(store.session('local', 's1').unread_since, 900 - (2500 - n2));
  store.apply({ ev: 'unread', session_id: 's1', unread: false, unread_since: 900, quiet: true }, 'local');
  s = store.session('local', 's1');
  assert.deepEqual([s.unread, s.unread_at, s.unread_age, s.unread_quiet], [false, 0, null, false]);
  store.apply({ ev: 'activity', session_id: 's1', last_ts: 100, now_ms: 200 }, 'local');
  const first = store.session('local', 's1').last_ts;
  clock(999);
  store.apply({ ev: 'activity', session_id: 's1', last_ts: 100, now_ms: 900 }, 'local');
  assert.equal(store.session('local', 's1').last_ts, first);
});

test('sessions list: replaced only when a named field differs; restart_planned; ctx kept', () => {
  const { store, clock, changes } = make();
  store.apply({ op: 'sessions', sessions: [S({ state: 'working', restart_planned: { in_ms: 60000, why: 'plugins' } })] }, 'local');
  const first = store.session('local', 's1');
  assert.equal(first.restart_planned.due_at, clock(0) + 60000);
  assert.deepEqual([first.mail, first.compact_at, first.target], [null, null, '']);
  store.apply({ ev: 'context', session_id: 's1', used_tokens: 160000, window_tokens: 200000 }, 'local');
  const c0 = changes();
  clock(500);
  store.apply({ op: 'sessions', sessions: [S({ state: 'working', starting: true, restart_planned: { in_ms: 59500, why: 'plugins' } })] }, 'local');
  assert.equal(changes(), c0);
  assert.equal(store.session('local', 's1').restart_planned, first.restart_planned);
  store.apply({ op: 'sessions', sessions: [S({ state: 'working', restart_planned: { in_ms: 59000, why: 'update' } })] }, 'local');
  assert.equal(changes(), c0 + 1);
  assert.equal(store.session('local', 's1').restart_planned.why, 'update');
  assert.equal(store.session('local', 's1').ctx.used, 160000);
  const t = clock(10);
  store.apply({ op: 'sessions', sessions: [S({ state: 'idle', agent_uuid: 'other' })] }, 'local');
  const s = store.session('local', 's1');
  assert.equal(s.rested_at, t);
  assert.equal(s.ctx, undefined);
  assert.equal(s.title, 'T');
  store.apply({ op: 'sessions', sessions: [{ session_id: 's1', state: 'idle', cwd: '/w', session_type: 'claude', agent_uuid: 'other' }] }, 'local');
  assert.equal(store.session('local', 's1').title, 'T');
  store.apply({ op: 'sessions', sessions: [1, null, { session_id: 5 }] }, 'local');
  assert.equal(store.runners.get('local').sessions.size, 0);
});

test('every sessions list keeps only the laid-by pictures of the sessions it holds', async () => {
  const { layBy, laidByNow, keepPicturesOf } = await import('../../../web/js/kitty.js');
  const store = new SessionStore({ keepPicturesOf });
  store.initRunners([{ id: 'local' }, { id: 'b' }]);
  const pic = () => new Map([[1, { bytes: 4, bitmap: undefined, data: [] }]]);
  store.apply({ op: 'sessions', sessions: [S()] }, 'local');
  // laid by for sessions this store never listed (their views closed after they left)
  for (const key of ['local:s1', 'local:gone', 'b:gone']) layBy(key, pic());
  store.apply({ op: 'sessions', sessions: [S()] }, 'local');
  assert.deepEqual(laidByNow().keys.sort(), ['b:gone', 'local:s1']);
  store.apply({ op: 'sessions', sessions: [] }, 'b');
  store.apply({ op: 'sessions', sessions: [] }, 'local');
  assert.deepEqual(laidByNow().keys, []);
});

test('attach, presence and ownership', () => {
  const { store } = make();
  store.apply({ op: 'attached', id: 41, view_id: 'v9', present: [] }, 'local');
  assert.equal(store.myViewId('local', 's1'), null);
  store.notePendingAttach('local', 's1', 42);
  store.apply({ op: 'error', id: 42, message: 'no' }, 'local');
  store.apply({ op: 'attached', id: 42, view_id: 'v1', present: [] }, 'local');
  assert.equal(store.myViewId('local', 's1'), null);
  store.notePendingAttach('local', 's1', 43);
  store.apply({ op: 'attached', id: 43, view_id: 'v1', present: [{ view_id: 'v1', is_size_owner: true }, { view_id: 'v2', is_size_owner: false }], effective_size: { cols: 100, rows: 30 } }, 'local');
  assert.deepEqual(store.ownership('local', 's1'), { isOwner: true, effCols: 100, effRows: 30, ownerViewId: 'v1' });
  store.apply({ ev: 'presence', session_id: 's1', views: [{ view_id: 'v3', is_size_owner: true }] }, 'local');
  assert.deepEqual(store.ownership('local', 's1'), { isOwner: true, effCols: 100, effRows: 30, ownerViewId: 'v3' });
  store.apply({ ev: 'presence', session_id: 's2', views: [{ view_id: 'v3', is_size_owner: true }] }, 'local');
  assert.equal(store.ownership('local', 's2').isOwner, false);
  store.apply({ ev: 'resize_applied', session_id: 's1', effective_size: { cols: 80, rows: 24 } }, 'local');
  assert.equal(store.session('local', 's1').eff_cols, 80);
});

// One link carries every view of a runner, so the presence that another
// view of the session gets may come before the reply to a new attach. The
// two carry the same views and size, so the record ends the same either way.
test('a presence that overtakes the attached reply leaves the same record', () => {
  const eff = { cols: 100, rows: 30 };
  const view = (id, owner) => ({ view_id: id, label: 'web', kind: 'browser', access: 'rw', size: eff, is_size_owner: owner });
  const cases = [
    { name: 'another view owns the size', present: [view('va', true), view('vb', false)], owner: false, ownerView: 'va' },
    { name: 'nobody owns it', present: [view('va', false), view('vb', false)], owner: false, ownerView: null },
    { name: 'the new view owns it', present: [view('va', false), view('vb', true)], owner: true, ownerView: 'vb' },
  ];
  for (const c of cases) {
    for (const earlier of [null, 'vold']) {
      const ends = [];
      for (const presenceFirst of [false, true]) {
        const { store } = make();
        if (earlier) {
          // A view this page had before, detached and forgotten before the new attach.
          store.notePendingAttach('local', 's1', 1);
          store.apply({ op: 'attached', id: 1, view_id: earlier, present: [view(earlier, true)], effective_size: { cols: 80, rows: 24 } }, 'local');
          store.forgetViewId('local', 's1');
        }
        store.notePendingAttach('local', 's1', 2);
        const reply = { op: 'attached', id: 2, view_id: 'vb', present: c.present, effective_size: eff };
        const presence = { ev: 'presence', session_id: 's1', views: c.present, effective_size: eff };
        for (const m of presenceFirst ? [presence, reply] : [reply, presence]) store.apply(m, 'local');
        ends.push({ view: store.myViewId('local', 's1'), own: store.ownership('local', 's1'), views: store.session('local', 's1').views });
      }
      const what = `${c.name}, ${earlier ? 'after an earlier view' : 'first view'}`;
      assert.deepEqual(ends[0], { view: 'vb', own: { isOwner: c.owner, effCols: 100, effRows: 30, ownerViewId: c.ownerView }, views: 2 }, what);
      assert.deepEqual(ends[1], ends[0], what);
    }
  }
});

test('order, tree grouping, status', () => {
  const { store, changes } = make();
  store.initRunners([{ id: 'c' }]);
  store.setRunnerOrder(['c', 'zz', 'local']);
  const c = changes();
  store.setRunnerOrder(['c', 'zz', 'local']);
  assert.equal(changes(), c);
  assert.deepEqual(store.orderedRunners().map((r) => r.id), ['c', 'local', 'b']);
  store.apply({ op: 'sessions', sessions: [S({ session_id: 'a', cwd: '/W' }), S({ session_id: 'b', cwd: '/v' }), S({ session_id: 'c', cwd: '/w' })] }, 'local');
  const local = store.tree().find((x) => x.runner.id === 'local');
  assert.deepEqual(local.folders.map((f) => f.key), ['/v', '/W', '/w']);
  store.apply({ op: 'sessions', sessions: [S({ restart_planned: { in_ms: 5, why: '' } })] }, 'local');
  store.notePendingAttach('local', 's1', 7);
  store.setRunnerStatus('local', 'closed');
  assert.equal(store.session('local', 's1').restart_planned, undefined);
  store.apply({ op: 'attached', id: 7, view_id: 'v', present: [] }, 'local');
  assert.equal(store.myViewId('local', 's1'), null);
});
