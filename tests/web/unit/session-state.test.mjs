// Drawn session states, restart marks and expired conversations.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const ss = await import('../../../web/js/core/session-state.js');
const rm = await import('../../../web/js/core/restart-mark.js');
const re = await import('../../../web/js/core/recent-expired.js');

test('displayState', () => {
  const rows = [
    [{ state: 'idle' }, 'waiting'], [{ state: 'working' }, 'working'], [{ state: 'bogus' }, 'unknown'],
    [{ state: 'working', unreachable: true }, 'unreachable'], [{ state: 'dead', unreachable: true }, 'unreachable'],
    [{ state: 'working', starting: true }, 'starting'], [{ state: 'dead', starting: true }, 'dead'],
    [{ state: 'failed', starting: true }, 'failed'], [{ state: 'running', compacting: true }, 'compacting'],
    [{ state: 'active', compacting: true }, 'compacting'], [{ state: 'idle', compacting: true }, 'waiting'],
    [{ state: 'done' }, 'done'], [null, 'unknown'],
  ];
  for (const [s, want] of rows) assert.equal(ss.displayState(s), want, JSON.stringify(s));
  assert.equal(ss.isExited({ state: 'dead' }), true);
  assert.equal(ss.isExited({ state: 'failed', unreachable: true }), false);
});

test('words, meanings and startability', () => {
  assert.equal(ss.stateWord('waiting'), 'waiting');
  assert.equal(ss.stateWord('martian'), 'martian');
  assert.equal(ss.drawnState('martian'), 'unknown');
  assert.equal(ss.drawnState('done'), 'done');
  const remote = { state: 'running', target: 'me@host' };
  assert.equal(ss.stateMeaning('running', remote), 'connected, quiet — no agent state here, so no idle to report');
  assert.equal(ss.stateMeaning('waiting', remote), 'bell — the far side asked for you');
  assert.equal(ss.stateMeaning('dead', remote), 'dead');
  assert.equal(ss.stateMeaning('running', { state: 'running' }), 'running');
  assert.equal(ss.headWords(null), 'running');
  assert.equal(ss.headWords({ state: 'idle' }), 'waiting');
  assert.deepEqual(ss.rowLabels(), { rename: 'Rename', connect: 'Connect', start: 'Start', change: 'change', address: 'address', calm: 'working' });
  const rows = [[false, { state: 'dead', cwd: '/x' }, true], [true, { state: 'dead' }, true], [false, { state: 'dead' }, false], [true, { state: 'idle', cwd: '/x' }, false]];
  for (const [resumable, s, want] of rows) assert.equal(ss.isStartable(resumable, s), want, JSON.stringify(s));
});

test('planned restart texts and the countdown', () => {
  const now = 1_000_000;
  const rows = [
    [61_000, 'The runner restarts this session in about 2 minutes.', '1:01'],
    [59_000, 'The runner restarts this session within a minute.', '0:59'],
    [60_000, 'The runner restarts this session within a minute.', '1:00'],
    [245_000, 'The runner restarts this session in about 5 minutes.', '4:05'],
    [-5_000, 'The runner is about to restart this session.', '0:00'],
    [400, 'The runner restarts this session within a minute.', '0:01'],
  ];
  for (const [ahead, text, clock] of rows) {
    assert.equal(rm.plannedText(now + ahead, now), text, String(ahead));
    assert.equal(rm.countdownText(now + ahead, now), clock, String(ahead));
  }
});

test('restart marks: first of being-restarted, planned and restarted-by-runner, then the reasons', () => {
  const now = new Date(2026, 0, 2, 9, 5).getTime();
  const plan = { why: 'plugins', due_at: now + 61_000 };
  const rows = [
    [{ state: 'idle' }, { restartMark: 'none', restartLabel: '', restartIn: null }],
    [{ state: 'idle', restarting: true, restart_planned: plan },
      { restartMark: 'hint', restartLabel: 'This session is being restarted.', restartIn: null }],
    [{ state: 'idle', restart_planned: plan, plugins_outdated: true }, {
      restartMark: 'soon', restartIn: '1:01',
      restartLabel: 'The runner restarts this session in about 2 minutes. Its plugins changed and it has been waiting without input. '
        + 'Plugins changed since this session started. Restart to load the current set.',
    }],
    [{ state: 'idle', restarted_by_runner: { at_ms: now, why: 'plugins' }, restart_recommended: true }, {
      restartMark: 'hint', restartIn: null,
      restartLabel: 'The runner restarted this session at 09:05. Its plugins had changed. '
        + 'Started by an older runner. Restart to start it the way the current runner does.',
    }],
    [{ state: 'dead', restarting: true, restart_planned: plan, plugins_outdated: true, restarted_by_runner: { at_ms: now } },
      { restartMark: 'none', restartLabel: '', restartIn: null }],
  ];
  for (const [s, want] of rows) assert.deepEqual(rm.restartMarkOpts(s, now), want, JSON.stringify(s));
});

test('the countdown clock runs only while something counts; a throwing counter is dropped', async () => {
  let calls = 0;
  const warn = console.warn;
  const warned = [];
  console.warn = (...a) => warned.push(a[0]);
  try {
    rm.setClockSources({ document: { querySelectorAll: () => [] } });
    rm.countEachSecond(() => { calls += 1; return calls < 2; });
    rm.countEachSecond(() => { throw new Error('boom'); });
    assert.equal(rm.clockRunning(), true);
    rm.clockTick();
    assert.equal(rm.clockRunning(), true);
    rm.clockTick();
    assert.equal(rm.clockRunning(), false);
    assert.equal(calls, 2);
    assert.deepEqual(warned, ['ombrel: restart countdown']);
  } finally {
    console.warn = warn;
  }
});

test('expired conversations and the show switch', () => {
  const rows = [
    { session_id: 'a', transcript_exists: false },
    { session_id: 'b', transcript_exists: false, live_session_id: 'x' },
    { session_id: 'c', transcript_exists: false, external: { pid: 3 } },
    { session_id: 'd' },
  ];
  assert.deepEqual(rows.map(re.isExpiredRecent), [true, false, false, false]);
  assert.deepEqual(re.visibleRecent(rows, false), { rows: rows.slice(1), expired: 1 });
  assert.equal(re.visibleRecent(rows, true).rows.length, 4);
  const m = new Map();
  const storage = { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), removeItem: (k) => m.delete(k) };
  re.saveShowExpired(true, storage);
  assert.equal(m.get('ombrel.showexpired'), '1');
  assert.equal(re.loadShowExpired(storage), true);
  re.saveShowExpired(false, storage);
  assert.equal(re.loadShowExpired(storage), false);
  assert.equal(re.loadShowExpired({ getItem() { throw new Error('x'); } }), false);
});
