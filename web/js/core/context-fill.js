// Context-window fill of agent sessions: the runner's `context` event turned
// into a stored reading, and what the meter and its tooltip show of it.
import { t, tn, fmtNumber } from './i18n.js';
import { relTime } from '../group.js';
import { contextFill, ContextFill } from '../../vendor/ombrel-ui/markup.js';

export const STALE_AFTER_MS = 600000;
export const CACHE_SOON_AT = 0.5;
export const CACHE_LATE_AT = 0.75;
export const CACHE_MIN_FILL = 0.33;
export const CACHE_SETTLE_MS = 10000;
const WARN_AT = 0.8;
const SAME_TIME_MS = 1000;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const isCount = (v) => Number.isInteger(v) && v >= 0;

export function ctxFromEvent(ev, clientNow) {
  if (!ev || !isNum(ev.used_tokens) || ev.used_tokens < 0) return null;
  const used = ev.used_tokens;
  const window = isNum(ev.window_tokens) && ev.window_tokens > 0 && ev.window_tokens >= used ? ev.window_tokens : null;
  const shift = isNum(ev.now_ms) ? ev.now_ms - clientNow : 0;
  const ctx = { used, window, at: isNum(ev.at) && ev.at > 0 ? ev.at - shift : 0 };
  if (typeof ev.model === 'string' && ev.model) ctx.model = ev.model;
  if (window !== null) {
    if (typeof ev.window_source === 'string' && ev.window_source) ctx.source = ev.window_source;
    if (isNum(ev.compact_tokens) && ev.compact_tokens > 0 && ev.compact_tokens < window) ctx.compact = ev.compact_tokens;
  }
  if (isNum(ev.cache_at_ms) && ev.cache_at_ms > 0 && isNum(ev.cache_ttl_s) && ev.cache_ttl_s > 0) {
    ctx.cacheAt = ev.cache_at_ms - shift;
    ctx.cacheTtl = ev.cache_ttl_s;
  }
  if (Number.isInteger(ev.compact_at_percent) && ev.compact_at_percent >= 0 && ev.compact_at_percent <= 99) {
    ctx.compactAt = ev.compact_at_percent;
    if (typeof ev.compact_at_source === 'string') ctx.compactAtSource = ev.compact_at_source;
  }
  if (isCount(ev.bg_tasks)) ctx.bgTasks = ev.bg_tasks;
  if (isCount(ev.agents)) ctx.agents = ev.agents;
  if (isCount(ev.forks)) ctx.forks = ev.forks;
  return ctx;
}

const near = (a, b) => (a === undefined || b === undefined ? a === b : Math.abs(a - b) <= SAME_TIME_MS);

export function sameCtx(a, b) {
  if (!a || !b) return a === b;
  return a.used === b.used && a.window === b.window && a.model === b.model && a.source === b.source
    && a.compact === b.compact && a.cacheTtl === b.cacheTtl && a.compactAt === b.compactAt
    && a.compactAtSource === b.compactAtSource && a.bgTasks === b.bgTasks && a.agents === b.agents
    && a.forks === b.forks && near(a.at, b.at) && near(a.cacheAt, b.cacheAt);
}

export function shortTokens(n) {
  if (!isNum(n)) return '';
  if (n < 1000) return fmtNumber(n);
  if (n < 10000) {
    const k = Math.round(n / 100) / 10;
    if (k >= 10) return `${fmtNumber(10)}k`;
    return `${fmtNumber(k, { maximumFractionDigits: 1 })}k`;
  }
  if (n < 1000000) {
    // Whole thousands, 999,500 and up too: "1000k", as the rule counts below a million.
    return `${fmtNumber(Math.round(n / 1000), { useGrouping: false })}k`;
  }
  return `${fmtNumber(Math.round(n / 100000) / 10, { maximumFractionDigits: 1 })}M`;
}

export function ctxLimit(ctx) {
  if (!ctx || ctx.window === null || ctx.window === undefined) return null;
  return ctx.compact ?? ctx.window;
}

export function percentText(used, window) {
  return `${Math.floor((Math.min(used, window) / window) * 100)} %`;
}

export function ctxStale(ctx, working, now) {
  return !!(ctx && working && ctx.at > 0 && now - ctx.at > STALE_AFTER_MS);
}

function fraction(ctx) {
  const limit = ctxLimit(ctx);
  return limit ? Math.min(ctx.used / limit, 1) : null;
}

export function cacheStage(ctx, o = {}) {
  if (!ctx || o.working || o.dead) return null;
  if (!(ctx.cacheAt > 0) || !(ctx.cacheTtl > 0)) return null;
  const now = o.now ?? Date.now();
  if (o.restedAt && now - o.restedAt < CACHE_SETTLE_MS) return null;
  const f = fraction(ctx);
  if (f === null || f < CACHE_MIN_FILL) return null;
  const share = (now - ctx.cacheAt) / (ctx.cacheTtl * 1000);
  if (share >= 1) return 'expired';
  if (share >= CACHE_LATE_AT) return 'late';
  if (share >= CACHE_SOON_AT) return 'soon';
  return null;
}

const isDead = (state) => state === 'dead' || state === 'failed';

export function sessionCacheStage(s, now) {
  if (!s?.ctx) return null;
  return cacheStage(s.ctx, { working: s.state === 'working', dead: isDead(s.state), restedAt: s.rested_at, now });
}

export function cacheMinutesLeft(ctx, now) {
  const left = ctx.cacheAt + ctx.cacheTtl * 1000 - now;
  return Math.max(1, Math.round(left / 60000));
}

const SOURCE_KEYS = {
  usage: ['context.source.usage', 'Window: 1M, because the session has been above 200k.'],
  launch: ['context.source.launch', 'Window: 1M, the session was started with a [1m] model.'],
  model: ['context.source.model', 'Window: fixed for this model.'],
  rollout: ['context.source.rollout', 'Window: as recorded by Codex.'],
  agent: ['context.source.agent', "Window: as reported by the session's plugin."],
};

export function contextLabel(ctx, o = {}) {
  const now = o.now ?? Date.now();
  const lines = [];
  const full = (n) => fmtNumber(n);
  if (ctx.window !== null && ctx.window !== undefined) {
    const limit = ctxLimit(ctx);
    const percent = percentText(ctx.used, limit);
    if (ctx.compact) {
      lines.push(t('context.usedOfCompact', { percent, used: full(ctx.used), limit: full(limit) },
        'Context {percent}: {used} of {limit} tokens, the auto-compact limit'));
    } else {
      lines.push(t('context.usedOf', { percent, used: full(ctx.used), window: full(ctx.window) },
        'Context {percent}: {used} of {window} tokens'));
    }
  } else {
    lines.push(t('context.usedOnly', { used: full(ctx.used) }, 'Context: {used} tokens (window size not known)'));
  }
  if (o.warn) lines.push(t('context.nearlyFullLine', null, 'Nearly full: the session will compact soon.'));
  if (ctx.model) lines.push(t('context.model', { model: ctx.model }, 'Model: {model}'));
  if (ctx.source && SOURCE_KEYS[ctx.source]) lines.push(t(SOURCE_KEYS[ctx.source][0], null, SOURCE_KEYS[ctx.source][1]));
  if (ctx.compact) {
    lines.push(t('context.compactLine', { limit: full(ctx.compact), window: full(ctx.window) },
      'Auto-compact is set to {limit}; the window itself is {window}.'));
  }
  if (o.stale) {
    lines.push(t('context.stale', { ago: relTime(ctx.at, now) }, 'Last recorded {ago}; the agent has been working since.'));
  }
  if (o.cache === 'expired') {
    lines.push(t('context.cacheExpiredLine', null, 'Prompt cache expired: the next prompt pays for the whole context.'));
  } else if (o.cache === 'soon' || o.cache === 'late') {
    lines.push(t('context.cacheLine', { minutes: cacheMinutesLeft(ctx, now) }, 'Prompt cache expires in {minutes} min. Continue, or compact.'));
  }
  return lines.join('\n');
}

const WORDS = {
  unknownText: ['context.unknownText', '–'],
  unknown: ['context.unknown', 'Context fill unknown'],
  name: ['context.name', 'Context'],
  nearlyFull: ['context.nearlyFull', 'nearly full'],
  countSuffix: ['context.countSuffix', 'tokens, window unknown'],
  staleShort: ['context.staleShort', 'not current'],
  compactShort: ['context.compactShort', 'auto-compact limit'],
  cacheSoonShort: ['context.cacheSoonShort', 'cache expires soon'],
  cacheLateShort: ['context.cacheLateShort', 'cache about to expire'],
  cacheExpiredShort: ['context.cacheExpiredShort', 'cache expired'],
};

function words() {
  const out = {};
  for (const [k, [key, fb]] of Object.entries(WORDS)) out[k] = t(key, null, fb);
  return out;
}

// The same words under the names the kit's meter reads them by.
function kitLabels(w) {
  return {
    unknownText: w.unknownText, unknown: w.unknown, context: w.name, nearlyFull: w.nearlyFull, windowUnknown: w.countSuffix,
    stale: w.staleShort, compact: w.compactShort, cacheSoon: w.cacheSoonShort, cacheLate: w.cacheLateShort, cacheExpired: w.cacheExpiredShort,
  };
}

export function contextOpts(ctx, o = {}) {
  const now = o.now ?? Date.now();
  const w = words();
  const labels = kitLabels(w);
  if (!ctx) return { unknown: true, words: w, labels };
  const stale = ctxStale(ctx, !!o.working, now);
  if (ctx.window === null || ctx.window === undefined) {
    const short = shortTokens(ctx.used);
    return { count: true, used: short, text: short, stale, label: contextLabel(ctx, { stale, now }), words: w, labels };
  }
  const limit = ctxLimit(ctx);
  const frac = Math.min(ctx.used / limit, 1);
  const warn = !stale && frac >= WARN_AT;
  const cache = cacheStage(ctx, { working: o.working, dead: o.dead, restedAt: o.restedAt, now });
  return {
    fraction: frac,
    text: percentText(ctx.used, limit),
    tokens: t('context.tokens', { used: shortTokens(ctx.used), window: shortTokens(limit) }, '{used} / {window} tokens'),
    compact: !!ctx.compact,
    stale,
    warn,
    cache,
    label: contextLabel(ctx, { warn, stale, now, cache }),
    words: w,
    labels,
  };
}

/**
 * The meter of a session as a row or the detail draws it: undefined for a session
 * that has none (not an agent), else the options from its reading, its state and
 * when it stopped working (the cache stage waits for the turn to settle).
 */
export function sessionMeterOpts(runner, s, now) {
  const ctx = sessionContext(runner, s, now);
  if (ctx === undefined) return undefined;
  return contextOpts(ctx, { working: s.state === 'working', dead: isDead(s.state), restedAt: s.rested_at, now });
}

export function isAgentType(runner, type) {
  const def = (runner?.commands ?? []).find((c) => c && c.id === type);
  return !!(def && def.resumable && !def.needs_params);
}

export function ctxOf(s, isAgent) {
  return isAgent ? (s?.ctx ?? null) : undefined;
}

export function sessionContext(runner, s, now) {
  if (!s || !isAgentType(runner, s.session_type)) return undefined;
  return s.ctx ?? null;
}

export function cacheMarkBlinks(runner, s, now) {
  const ctx = sessionContext(runner, s, now);
  if (!ctx) return false;
  const stage = sessionCacheStage(s, now);
  if (stage !== 'soon' && stage !== 'late') return false;
  const opts = contextOpts(ctx, { working: s.state === 'working', dead: isDead(s.state), restedAt: s.rested_at, now });
  return !opts.stale && opts.fraction !== undefined;
}

// Updates the meter in a row's context slot in place, at the row size: made on
// the first reading, hidden for a session without one. Options that draw the
// same as the last ones leave the meter alone.
export function patchRowContext(row, options) {
  const slot = row?.querySelector?.('.ov-sess-ctx');
  if (!slot) return;
  const sig = options ? JSON.stringify(options) : '';
  if (slot.__ovCtxSig === sig) return;
  slot.__ovCtxSig = sig;
  const meter = slot.firstElementChild;
  if (!options) {
    if (meter) slot.replaceChildren();
    slot.hidden = true;
    return;
  }
  const d = { ...options, size: 'row' };
  if (meter) ContextFill.update(meter, d);
  else slot.append(contextFill(d));
  slot.hidden = false;
}

export function backgroundText(ctx) {
  if (!ctx || (ctx.bgTasks === undefined && ctx.agents === undefined && ctx.forks === undefined)) {
    return t('detail.backgroundUnknown', null, 'Not known');
  }
  const part = (n, key, one, other, unknownKey, unknown) => (n === undefined
    ? t(unknownKey, null, unknown)
    : tn(key, n, { count: n }, { one, other }));
  return [
    part(ctx.bgTasks, 'detail.backgroundTasks', '{count} task', '{count} tasks', 'detail.backgroundTasksUnknown', 'tasks not known'),
    part(ctx.agents, 'detail.backgroundAgents', '{count} subagent', '{count} subagents', 'detail.backgroundAgentsUnknown', 'subagents not known'),
    part(ctx.forks, 'detail.backgroundForks', '{count} fork', '{count} forks', 'detail.backgroundForksUnknown', 'forks not known'),
  ].join(' · ');
}
