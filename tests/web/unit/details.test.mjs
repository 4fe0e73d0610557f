// The detail panels' rules: the compaction choices and hints, what a conversation,
// an offered session or a saved connection offers, which sessions count as
// connected to a machine, and the folder tree the sidebar and the book draw.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const sd = await import('../../../web/js/core/session-detail.js');
const rd = await import('../../../web/js/core/recent-detail.js');
const td = await import('../../../web/js/core/target-detail.js');
const { folderTree } = await import('../../../web/js/dashboard.js');
const { machineFromDrop } = await import('../../../web/js/app/book.js');

test('compaction choices: "Not set", the list, and a value in force outside it added in order', () => {
  const labels = (v) => sd.compactAtOptions(v).map((o) => o.label);
  assert.deepEqual(labels(null), ['Not set', '50 %', '60 %', '70 %', '75 %', '80 %', '85 %', '90 %', '95 %']);
  assert.deepEqual(labels(65), ['Not set', '50 %', '60 %', '65 %', '70 %', '75 %', '80 %', '85 %', '90 %', '95 %']);
  assert.deepEqual(labels(70), labels(null));
  assert.deepEqual(sd.compactAtOptions(99).at(-1), { value: 99, label: '99 %' });
});

test('compaction hint: waiting for a chosen value, set here, else handed to the plugin', () => {
  const cases = [
    [{ percent: 70, source: 'plugin', chosen: 80 }, 'Chosen: 80 %. Waiting for the ZI Didizizid plugin in the session.'],
    [{ percent: null, source: null, chosen: 60 }, 'Chosen: 60 %. Waiting for the ZI Didizizid plugin in the session.'],
    [{ percent: 80, source: 'app', chosen: 80 }, 'Set here. The session keeps it after a restart.'],
    [{ percent: 80, source: 'plugin', chosen: null }, 'Handed to the ZI Didizizid plugin in the session.'],
    [{ percent: null, source: null, chosen: null }, 'Handed to the ZI Didizizid plugin in the session.'],
  ];
  for (const [v, want] of cases) assert.equal(sd.compactAtHint(v), want, JSON.stringify(v));
});

test('session detail data: fields in order, empty texts left out, the connection of a remote terminal', () => {
  const runner = {
    status: 'open',
    commands: [{ id: 'claude', label: 'Claude', resumable: true, takes_compact_at: true }, { id: 'ssh', label: 'SSH', needs_params: true }],
  };
  const agent = sd.sessionDetailData({
    runner, mayAct: true, canManageBus: true,
    session: { session_id: 'abcdef12-0000', session_type: 'claude', cwd: '/w/proj', state: 'idle', eff_cols: 120, eff_rows: 40, last_prompt: '  ', compact_at: 80, ctx: { used: 1, window: 10, compactAt: 70 }, mail: false, mail_off: true },
    bus: { mail: true, state: { mailboxes: [{ session_id: 'abcdef12-0000', urgent: [{ from_name: 'lead', at_ms: 0 }] }] } },
  });
  assert.equal(agent.name, 'proj');
  assert.deepEqual(agent.sections[0].fields.map((f) => f.label),
    ['State', 'Where', 'Size', 'Agent', 'Session id', 'Context', 'Compaction threshold', 'In the background', 'Mail', 'Urgent message']);
  const byLabel = Object.fromEntries(agent.sections[0].fields.map((f) => [f.label, f.value]));
  assert.equal(byLabel.Size, '120×40');
  assert.deepEqual([byLabel['Compaction threshold'].percent, byLabel['Compaction threshold'].chosen], [70, 80]);
  assert.deepEqual([byLabel.Mail.value, byLabel.Mail.off, byLabel.Mail.canSet], ['off', true, true]);
  assert.equal(agent.sections.length, 1);

  const remote = sd.sessionDetailData({ runner: { ...runner, status: 'closed' }, session: { session_id: 'ffff0000-1', session_type: 'ssh', target: 'me@Box:2222' } });
  assert.equal(remote.state, 'unknown');
  assert.deepEqual(remote.sections[1], {
    id: 'connection', label: 'Connection',
    fields: [{ label: 'Host', value: 'Box' }, { label: 'User', value: 'me' }, { label: 'Port', value: '2222' }],
  });
  // No mailbox on the bus, or no mail switch in the runner's settings: no "Mail" row.
  const quiet = sd.sessionDetailData({ runner, session: { session_id: 's', session_type: 'claude', state: 'idle' }, bus: { mail: undefined, state: { mailboxes: [{ session_id: 's' }] } } });
  assert.ok(!quiet.sections[0].fields.some((f) => f.label === 'Mail'));
});

test('the session panel offers the resume verb only for an ended session whose type resumes', () => {
  assert.deepEqual(sd.sessionDetailActions({ dead: true, resumable: true, resumeLabel: 'Resume' }), [{ id: 'resume', label: 'Resume', primary: true }]);
  assert.deepEqual(sd.sessionDetailActions({ dead: true, resumable: false, resumeLabel: 'Resume' }), []);
  assert.deepEqual(sd.sessionDetailActions({ dead: false, resumable: true, resumeLabel: 'Resume' }), []);
});

test('what a conversation or an offered session offers', () => {
  const ids = (row, ...flags) => rd.recentActions(row, ...flags).map((a) => `${a.id}${a.primary ? '*' : ''}${a.danger ? '!' : ''}${a.confirm ? '?' : ''}`);
  const offer = (o) => rd.recentFromOffer({ session_id: 's1', cwd: '/w/p', ...o });
  const ext = (kind, dir = true) => ({ session_id: 'r', external: { pid: 7, kind }, dir_exists: dir, transcript_exists: true });
  const cases = [
    ['offer, not refused', ids(offer({}), true, false, false), ['resume*']],
    ['refused offer without other modes', ids(offer({ refused: 'busy' }), true, false, false), ['tryAgain*']],
    ['refused offer with modes, forkable', ids(offer({ refused: 'busy', modes: true, resume_anyway: true }), true, false, false), ['openAsNew*', 'tryAgain', 'anyway!?', 'dismiss?']],
    ['refused offer with modes, not forkable', ids(offer({ refused: 'busy', modes: true }), false, false, false), ['tryAgain*', 'dismiss?']],
    ['live', ids({ session_id: 'r', live_session_id: 'x' }, true, true, true), ['open*']],
    ['held by a terminal, all allowed', ids(ext('term'), true, true, true), ['bringToFront*', 'openAsNew', 'takeOver!?']],
    ['held by a background agent', ids(ext('bg'), true, false, true), ['openAsNew*']],
    ['held elsewhere, folder missing', ids(ext('term', false), true, true, true), []],
    ['transcript gone', ids({ session_id: 'r', transcript_exists: false }, true, true, true), []],
    ['folder missing', ids({ session_id: 'r', dir_exists: false }, true, true, true), []],
    ['stopped', ids({ session_id: 'r', dir_exists: true, transcript_exists: true }, false, false, false), ['resume*']],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
  assert.match(rd.recentActions(ext('term'), false, true, false)[0].confirm.message, /pid 7/);
});

test('why a conversation offers nothing', () => {
  const cases = [
    [{ external: { pid: 1 }, dir_exists: true }, 'This agent cannot be forked, and resuming it would put a second agent on the same conversation.'],
    [{ external: { pid: 1 }, dir_exists: false }, 'Its folder is not on this machine, so there is nowhere to branch it into.'],
    [{ transcript_exists: false }, 'Its transcript is gone, so there is nothing to resume.'],
    [{ dir_exists: false }, 'Its folder does not exist on this machine.'],
    [{ live_session_id: 'x' }, ''],
  ];
  for (const [row, want] of cases) assert.equal(rd.recentBlockedReason(row), want, JSON.stringify(row));
});

test('recent fields: where it is held, times, folder and transcript', () => {
  const now = Date.UTC(2026, 0, 2);
  const f = Object.fromEntries(rd.recentFields({
    session_id: 's', project: '/w/p', dir_exists: false, transcript_exists: false, count: 4, last_ts: null,
    external: { pid: 9, kind: 'term', version: '2.1' }, last_prompt: ' fix it ',
  }, now).map((x) => [x.label, x.value]));
  assert.equal(f.Where, 'Outside Ombrel — held by a terminal, pid 9, agent 2.1');
  assert.equal(f.Prompts, '4');
  assert.equal(f['Last activity'], '—');
  assert.equal(f.Folder, '/w/p   (not on this machine)');
  assert.equal(f.Conversation, 'not on disk (deleted or not written yet)');
  assert.equal(f.Agent, 'claude');
  assert.equal(f['Last prompt'], 'fix it');
  assert.ok(!('Started' in f));
});

test('what a saved connection offers', () => {
  const types = [{ id: 'ssh', needs_params: true }, { id: 'ssh-s', needs_params: true, reattaches: true }, { id: 'shell' }];
  const ids = (...a) => td.targetActions(...a).map((x) => `${x.label}${x.type ? `@${x.type}` : ''}`);
  const nine = Array.from({ length: 9 }, (_, i) => ({ n: i + 1 }));
  const cases = [
    ['machine without screens', ids(types, '', [], false), ['Connect@ssh', '+ New screen', 'Rename', 'Remove']],
    ['machine with screens', ids(types, '', [{ n: 1 }, { n: 3, name: 'logs' }], false), ['Connect (one-off)@ssh', 'Screen 1@ssh-s', 'logs@ssh-s', '+ New screen', 'Rename', 'Remove']],
    ['nine screens: no new one', ids(types, '', nine, false).includes('+ New screen'), false],
    ['no re-attaching dialler', ids([types[0]], '', [], false), ['Connect@ssh', 'Rename', 'Remove']],
    ['screen row', ids(types, '', [{ n: 1 }], true), ['Connect@ssh-s', 'Rename', 'Forget screen']],
    ['screen row without a re-attaching dialler', ids([types[0]], '', [{ n: 1 }], true), ['Rename', 'Forget screen']],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
});

test('sessions connected to a machine: host in any case, user and port exactly, live ones only', () => {
  const s = (id, target, state = 'idle', extra = {}) => ({ session_id: id, target, state, ...extra });
  const sessions = [
    s('a', 'me@BOX.example:2222'), s('b', 'me@box.example'), s('c', 'box.example:2222'),
    s('d', 'me@box.example:2222', 'dead'), s('e', 'me@box.example:2222', 'idle', { unreachable: true }), s('f', ''),
  ];
  assert.deepEqual(td.connectedSessions(sessions, { host: 'box.example', user: 'me', port: 2222 }).map((x) => x.sid), ['a']);
  assert.deepEqual(td.connectedSessions(sessions, { host: 'box.example', user: 'me' }).map((x) => x.sid), ['b']);
  assert.deepEqual(td.connectedSessions(sessions, { host: 'Box.Example', port: 2222 }).map((x) => x.sid), ['c']);
});

test('folder tree: parents by longest prefix, sorted, empty nodes hidden, names by place', () => {
  const shape = (nodes) => nodes.map((n) => [n.key, n.name, n.rows.length, shape(n.children)]);
  const tree = folderTree([
    { key: '/home/u/app/', rows: [1] }, { key: '/home/u/app/web', rows: [2] }, { key: '\\home\\u\\lib', rows: [3] }, { key: '', rows: [4] },
  ], { roots: ['/home/u', '/srv'] });
  assert.deepEqual(shape(tree), [
    ['/', '/', 1, [['/home/u', 'home/u', 0, [['/home/u/app', 'app', 1, [['/home/u/app/web', 'web', 1, []]]], ['/home/u/lib', 'lib', 1, []]]]]],
  ]);
  const book = folderTree([{ key: '@stored', rows: [] }, { key: '@stored/g1', rows: [] }, { key: '@stored/g1/g2', rows: [1] }, { key: '@recent', rows: [] }],
    { keepEmpty: true, labels: { '@stored/g1': 'Work', '@stored/g1/g2': 'Prod' } });
  assert.deepEqual(shape(book), [
    ['@recent', 'Recently used', 0, []],
    ['@stored', 'Connections', 0, [['@stored/g1', 'Work', 0, [['@stored/g1/g2', 'Prod', 1, []]]]]],
  ]);
});

test('what a drop on the book saves', () => {
  const book = { targets: [{ host: 'box', user: 'me', port: 22, name: 'Box', group: 'g1', screens: [{ n: 1 }] }], groups: [] };
  const cases = [
    [{ kind: 'address', address: 'ops@gate:2200' }, { machine: { host: 'gate', user: 'ops', port: 2200 } }],
    [{ kind: 'address', address: '  ' }, { error: 'Type an address (user@host[:port]) before dropping it into the book' }],
    [{ kind: 'address', address: '-oProxy@x' }, { error: 'That user name is not valid' }],
    [{ kind: 'session', target: '' }, { error: 'Only a remote (SSH) session can be saved — a local one has no address' }],
    [{ kind: 'session', target: 'root@db:5022' }, { machine: { host: 'db', user: 'root', port: 5022 } }],
    [{ kind: 'target', key: 'me@box:22' }, { machine: { host: 'box', user: 'me', port: 22, name: 'Box', screens: [{ n: 1 }] } }],
  ];
  for (const [what, want] of cases) assert.deepEqual(machineFromDrop(what, book), want, JSON.stringify(what));
});
