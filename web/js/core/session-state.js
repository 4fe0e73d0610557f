// One drawn state per session, and its words, for every place that draws one.
import { STATES } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';

const REPORTED = new Set(['working', 'active', 'waiting', 'idle', 'done', 'running', 'dead', 'failed', 'unknown']);
const BUSY = new Set(['working', 'active', 'running']);

/** Ended: not unreachable, and dead or failed. */
export function isExited(s) {
  return !!s && !s.unreachable && (s.state === 'dead' || s.state === 'failed');
}

/** The state a session is drawn in. */
export function displayState(s) {
  if (!s) return 'unknown';
  if (s.unreachable) return 'unreachable';
  const st = REPORTED.has(s.state) ? s.state : 'unknown';
  if (s.starting && !isExited(s)) return 'starting';
  if (s.compacting && BUSY.has(st)) return 'compacting';
  return drawnState(st === 'idle' ? 'waiting' : st);
}

/** The words of a drawn state; a name the kit does not know comes back as it is. */
export function stateWord(name) {
  if (!Object.hasOwn(STATES, name)) return String(name);
  return t(`session.state.${name}`, undefined, name);
}

const REMOTE_MEANING = {
  active: ['session.meaning.active', 'traffic — output from the far side (no agent state here)'],
  running: ['session.meaning.running', 'connected, quiet — no agent state here, so no idle to report'],
  waiting: ['session.meaning.waiting', 'bell — the far side asked for you'],
};

/** What a state means for this session: remote terminals carry no agent state. */
export function stateMeaning(stateName, s) {
  if (s && s.target && Object.hasOwn(REMOTE_MEANING, stateName)) {
    const [key, fallback] = REMOTE_MEANING[stateName];
    return t(key, undefined, fallback);
  }
  return stateWord(stateName);
}

/** The pane head's state label. */
export function headWords(s) {
  if (!s) return stateWord('running');
  return stateMeaning(displayState(s), s);
}

/** A state name the kit draws: the name if the kit knows it, else "unknown". */
export function drawnState(name) {
  return Object.hasOwn(STATES, name) ? name : 'unknown';
}

export function rowLabels() {
  return {
    rename: t('row.rename', undefined, 'Rename'),
    connect: t('row.connect', undefined, 'Connect'),
    start: t('row.start', undefined, 'Start'),
    change: t('row.change', undefined, 'change'),
    address: t('row.address', undefined, 'address'),
    calm: t('row.calm', undefined, 'working'),
  };
}

/** An ended session can start again when its type resumes or it has a folder. */
export function isStartable(resumable, s) {
  return isExited(s) && (!!resumable || !!(s && s.cwd));
}
