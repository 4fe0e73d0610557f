import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const cf = await import('../../../web/js/core/context-fill.js');
const NOW = 10_000_000;

test('short token form', () => {
  const rows = [[0, '0'], [999, '999'], [1000, '1k'], [1250, '1.3k'], [9950, '10k'], [10000, '10k'], [250000, '250k'], [999499, '999k'], [999999, '1000k'], [1000000, '1M'], [1250000, '1.3M']];
  for (const [n, want] of rows) assert.equal(cf.shortTokens(n), want, String(n));
});

test('reading an event', () => {
  for (const bad of [-1, 'x', NaN, undefined]) assert.equal(cf.ctxFromEvent({ used_tokens: bad }, NOW), null);
  const c = cf.ctxFromEvent({ used_tokens: 250000, window_tokens: 200000, window_source: 'usage', compact_tokens: 100 }, NOW);
  assert.deepEqual(c, { used: 250000, window: null, at: 0 });
  const d = cf.ctxFromEvent({
    used_tokens: 10, window_tokens: 100, at: 5000, now_ms: 6000, cache_at_ms: 4000, cache_ttl_s: 300, model: 'm',
    compact_at_percent: 100, bg_tasks: 2, agents: -1, forks: 1.5, compact_tokens: 100,
  }, NOW);
  assert.deepEqual(d, { used: 10, window: 100, at: 5000 - (6000 - NOW), model: 'm', cacheAt: 4000 - (6000 - NOW), cacheTtl: 300, bgTasks: 2 });
  assert.ok(cf.sameCtx(d, { ...d, at: d.at + 1000 }));
  assert.ok(!cf.sameCtx(d, { ...d, at: d.at + 1001 }));
});

test('meter options', () => {
  const c = cf.ctxFromEvent({ used_tokens: 160000, window_tokens: 200000, at: NOW, now_ms: NOW }, NOW);
  const o = cf.contextOpts(c, { now: NOW });
  assert.deepEqual([o.text, o.warn, o.stale, o.tokens], ['80 %', true, false, '160k / 200k tokens']);
  const stale = cf.contextOpts(c, { now: NOW + 11 * 60000, working: true });
  assert.deepEqual([stale.warn, stale.stale], [false, true]);
  assert.match(stale.label, /Last recorded 11m ago; the agent has been working since\./);
  const compact = cf.ctxFromEvent({ used_tokens: 150000, window_tokens: 200000, compact_tokens: 150000 }, NOW);
  const co = cf.contextOpts(compact, { now: NOW });
  assert.equal(co.text, '100 %');
  assert.match(co.label, /^Context 100 %: 150,000 of 150,000 tokens, the auto-compact limit\n/);
  assert.match(co.label, /Auto-compact is set to 150,000; the window itself is 200,000\./);
  const count = cf.contextOpts(cf.ctxFromEvent({ used_tokens: 250000, window_tokens: 200000 }, NOW), { now: NOW });
  assert.deepEqual([count.count, count.text, count.words.countSuffix], [true, '250k', 'tokens, window unknown']);
  assert.deepEqual(cf.contextOpts(null).unknown, true);
});

test('prompt-cache stages', () => {
  const at40 = { used: 40, window: 100, at: 0, cacheAt: NOW - 160000, cacheTtl: 300 };
  assert.equal(cf.cacheStage(at40, { now: NOW, restedAt: NOW - 20000 }), 'soon');
  assert.equal(cf.cacheStage({ ...at40, used: 30 }, { now: NOW, restedAt: NOW - 20000 }), null);
  assert.equal(cf.cacheStage(at40, { now: NOW, restedAt: NOW - 5000 }), null);
  assert.equal(cf.cacheStage(at40, { now: NOW, working: true }), null);
  assert.equal(cf.cacheStage({ ...at40, cacheAt: NOW - 300000 }, { now: NOW }), 'expired');
  assert.equal(cf.cacheStage({ ...at40, cacheAt: NOW - 230000 }, { now: NOW }), 'late');
  assert.equal(cf.cacheMinutesLeft(at40, NOW), 2);
  assert.equal(cf.backgroundText({ bgTasks: 1, forks: 2 }), '1 task · subagents not known · 2 forks');
  assert.equal(cf.backgroundText({}), 'Not known');
});
