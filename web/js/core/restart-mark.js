// The marks of automatic restarts on rows and pane heads, and the one clock that
// counts planned restarts down while something counts.
import { t, tn } from './i18n.js';
import { isExited } from './session-state.js';

export function restartReasons(s) {
  if (!s || isExited(s)) return [];
  const out = [];
  if (s.plugins_outdated) {
    out.push(t('session.restartHint.plugins', undefined, 'Plugins changed since this session started. Restart to load the current set.'));
  }
  if (s.restart_recommended) {
    out.push(t('session.restartHint.runner', undefined, 'Started by an older runner. Restart to start it the way the current runner does.'));
  }
  return out;
}

/** The planned restart {why, due_at} of a session that has not ended, or null. */
export function plannedRestart(s) {
  if (!s || isExited(s)) return null;
  const p = s.restart_planned;
  return p && typeof p.due_at === 'number' ? p : null;
}

export function beingRestartedText(s) {
  if (!s || isExited(s) || !s.restarting) return '';
  return t('session.beingRestarted', undefined, 'This session is being restarted.');
}

export function plannedWhy(why) {
  return why === 'plugins'
    ? t('session.restartPlan.why.plugins', undefined, 'Its plugins changed and it has been waiting without input.')
    : '';
}

const two = (n) => String(n).padStart(2, '0');

export function restartedByRunnerText(s) {
  const r = s && !isExited(s) ? s.restarted_by_runner : null;
  if (!r || typeof r.at_ms !== 'number') return '';
  const d = new Date(r.at_ms);
  const text = t('session.restartedByRunner.text', { time: `${two(d.getHours())}:${two(d.getMinutes())}` },
    'The runner restarted this session at {time}.');
  return r.why === 'plugins' ? `${text} ${t('session.restartedByRunner.why.plugins', undefined, 'Its plugins had changed.')}` : text;
}

/** Minutes and two-digit seconds left, rounded up, never below 0:00. */
export function countdownText(dueAt, now = Date.now()) {
  const left = Math.max(0, Math.ceil((dueAt - now) / 1000));
  return `${Math.floor(left / 60)}:${two(left % 60)}`;
}

/** The planned text by whole minutes left, rounded up. */
export function plannedText(dueAt, now = Date.now()) {
  const minutes = Math.max(0, Math.ceil((dueAt - now) / 60000));
  if (minutes === 0) return t('session.restartPlan.row', undefined, 'The runner is about to restart this session.');
  return tn('session.restartPlan.rowIn', minutes, undefined, {
    one: 'The runner restarts this session within a minute.',
    other: 'The runner restarts this session in about {count} minutes.',
  });
}

/** {restartMark "none", "soon" or "hint", restartLabel, restartIn} of a session. */
export function restartMarkOpts(s, now = Date.now()) {
  const being = beingRestartedText(s);
  const plan = plannedRestart(s);
  const parts = [];
  if (being) parts.push(being);
  else if (plan) {
    parts.push(plannedText(plan.due_at, now));
    const why = plannedWhy(plan.why);
    if (why) parts.push(why);
  } else {
    const by = restartedByRunnerText(s);
    if (by) parts.push(by);
  }
  parts.push(...restartReasons(s));
  if (!parts.length) return { restartMark: 'none', restartLabel: '', restartIn: null };
  const soon = !!plan && !being;
  return {
    restartMark: soon ? 'soon' : 'hint',
    restartLabel: parts.join(' '),
    restartIn: soon ? countdownText(plan.due_at, now) : null,
  };
}

// The shared one-second clock.
const counters = new Set();
let timer = null;
let clockNow = () => Date.now();
let doc = () => globalThis.document;

/** Lets tests drive the clock with their own time and document. */
export function setClockSources({ now, document } = {}) {
  if (now) clockNow = now;
  if (document) doc = () => document;
}

export function clockTick() {
  const d = doc();
  const due = d ? [...d.querySelectorAll('[data-restart-due]')] : [];
  for (const el of due) {
    const text = countdownText(Number(el.dataset.restartDue), clockNow());
    if (el.textContent !== text) el.textContent = text;
  }
  for (const fn of [...counters]) {
    let keep;
    try {
      keep = fn();
    } catch (err) {
      console.warn('ombrel: restart countdown', err);
      keep = false;
    }
    if (keep === false) counters.delete(fn);
  }
  if (!counters.size && !due.length) stopClock();
}

function startClock() {
  if (timer === null) timer = setInterval(clockTick, 1000);
}

function stopClock() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

export function clockRunning() {
  return timer !== null;
}

/** Makes element count down to dueAt. */
export function countDown(element, dueAt) {
  element.dataset.restartDue = String(dueAt);
  element.textContent = countdownText(dueAt, clockNow());
  startClock();
}

/** Calls counter once a second until it returns false or throws. */
export function countEachSecond(counter) {
  counters.add(counter);
  startClock();
}
