// The user's sound switches, the per-session sound choices and modes, and the two
// callbacks the notification engine calls: ring a session's sound and raise a
// desktop notification for it.
import { capability } from '../core/registry.js';
import { t } from '../core/i18n.js';
import { nextSoundMode, soundRingsLocally, soundRingsWhere } from '../core/sound-policy.js';
import { play as playSound, iconUrl } from '../core/notif-sound.js';
import { waitingToast, cacheToast } from '../core/notify-text.js';
import { cacheMinutesLeft, sessionContext } from '../core/context-fill.js';

export const DEFAULT_SOUND = 'synthetic-switch_001';
const K = {
  sound: 'ombrel-notif-sound',
  on: 'ombrel-notif-sound-on',
  whenActive: 'ombrel-notif-sound-when-active',
  perSession: 'ombrel-notif-sound-per-session',
  noSound: 'ombrel-notif-nosound',
  forcedOn: 'ombrel-notif-forced-on',
};

function get(storage, key) {
  try { return storage?.getItem(key) ?? null; } catch { return null; }
}
function set(storage, key, value) {
  try { storage?.setItem(key, value); } catch { /* kept for this page only */ }
}
function getMap(storage, key) {
  try {
    const v = JSON.parse(get(storage, key) ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/**
 * deps: store, ownKey(rid, s), send(rid, msg), mayAct(), refusedViewOnly(),
 * redraw() (the dashboard's sound chips), showToast(text), hasFocus(), storage,
 * play(id) (the player; the shared one when not given).
 */
export function createSounds(deps) {
  const storage = deps.storage ?? globalThis.localStorage;
  const hasFocus = deps.hasFocus ?? (() => globalThis.document?.hasFocus?.() ?? false);
  try { storage?.removeItem(K.forcedOn); } catch { /* nothing to remove */ }

  const keyOf = (rid, s) => deps.ownKey(rid, s);
  const session = (rid, sid) => deps.store.session(rid, sid);

  // A shell that shares the sound switches between the app's windows offers a
  // sound arbiter; the switches then live there, not in this page's storage. Its
  // answers may come later (promises); what the page draws uses the last read.
  const arbiter = () => capability('sound-arbiter') ?? null;
  const ask = (fn) => Promise.resolve().then(fn);
  const machine = { on: null, whenActive: null };

  const getNotifSound = () => get(storage, K.sound) ?? DEFAULT_SOUND;
  const setNotifSound = (id) => set(storage, K.sound, String(id ?? ''));
  const globalOn = () => (arbiter() && machine.on !== null ? machine.on : get(storage, K.on) !== '0');
  const getNotifSoundWhenActive = () => (arbiter() && machine.whenActive !== null ? machine.whenActive : get(storage, K.whenActive) !== '0');
  const setNotifSoundWhenActive = async (on) => {
    const a = arbiter();
    if (!a) {
      set(storage, K.whenActive, on ? '1' : '0');
      return getNotifSoundWhenActive();
    }
    await a.setWhenActive(!!on);
    machine.whenActive = !!(await a.whenActive());
    return machine.whenActive;
  };
  async function soundWhenActiveNow() {
    const a = arbiter();
    if (!a) return getNotifSoundWhenActive();
    try {
      machine.whenActive = !!(await a.whenActive());
      return machine.whenActive;
    } catch (err) {
      console.warn('ombrel: cannot read the sound-in-front setting — ringing', err);
      return true;
    }
  }

  function sessionSoundValue(rid, s) {
    const m = getMap(storage, K.perSession);
    const v = m[keyOf(rid, s)];
    return typeof v === 'string' ? v : '';
  }
  function hasOwnSound(rid, s) {
    return Object.hasOwn(getMap(storage, K.perSession), keyOf(rid, s));
  }
  function setSessionSound(rid, s, id) {
    const m = getMap(storage, K.perSession);
    if (id === undefined || id === null) delete m[keyOf(rid, s)];
    else m[keyOf(rid, s)] = String(id);
    set(storage, K.perSession, JSON.stringify(m));
    deps.redraw?.();
  }
  const effectiveSessionSound = (rid, s) => (hasOwnSound(rid, s) ? sessionSoundValue(rid, s) : getNotifSound());

  function setSessionNoSound(rid, s, on) {
    const m = getMap(storage, K.noSound);
    if (on) m[keyOf(rid, s)] = true;
    else delete m[keyOf(rid, s)];
    set(storage, K.noSound, JSON.stringify(m));
    deps.redraw?.();
  }
  function sessionSoundMode(rid, s) {
    if (s?.muted) return 'sleep';
    return getMap(storage, K.noSound)[keyOf(rid, s)] === true ? 'nosound' : 'sound';
  }

  /** Moves the session to its next mode; true when muting changed. */
  function cycleSoundMode(rid, sid) {
    const s = session(rid, sid);
    if (!s) return false;
    const cur = sessionSoundMode(rid, s);
    if (cur === 'sound' && !globalOn()) {
      deps.showToast?.(t('attention.globallyMutedHint', undefined, 'Sound is off globally — turn it on with the sound switch at the top before setting this session.'));
      return false;
    }
    const next = nextSoundMode(cur, deps.mayAct());
    if (next === cur) {
      deps.refusedViewOnly?.();
      return false;
    }
    let muting = false;
    if ((cur === 'sleep') !== (next === 'sleep')) {
      deps.send(rid, { op: 'mute', session_id: sid, on: next === 'sleep' });
      muting = true;
    }
    if (next !== 'sleep') setSessionNoSound(rid, s, next === 'nosound');
    return muting;
  }

  function soundChipState(rid, s) {
    const mode = sessionSoundMode(rid, s);
    const own = sessionSoundValue(rid, s);
    const globallyMuted = mode === 'sound' && !globalOn();
    return { image: own ? iconUrl(own) : null, mode: globallyMuted ? 'nosound' : mode, globallyMuted };
  }

  function playSessionSound(rid, sid) {
    const s = session(rid, sid);
    if (!s) return undefined;
    const mode = sessionSoundMode(rid, s);
    const a = arbiter();
    if (a) return ringThroughArbiter(a, mode, effectiveSessionSound(rid, s));
    if (!soundRingsLocally(mode, globalOn())) return undefined;
    const id = effectiveSessionSound(rid, s);
    if (!id) return undefined;
    if (!soundRingsWhere(getNotifSoundWhenActive(), hasFocus())) return undefined;
    (deps.play ?? playSound)(id);
    return undefined;
  }

  // With an arbiter the machine's switch is its to weigh (mayRing); a failed ask
  // never silences a signal.
  async function ringThroughArbiter(a, mode, id) {
    if (mode === 'sleep' || mode === 'nosound' || !id) return;
    const inFront = await soundWhenActiveNow();
    let active = hasFocus();
    if (!inFront && !active) {
      try {
        active = !!(await a.anyWindowFocused());
      } catch (err) {
        console.warn('ombrel: cannot ask about the other windows — ringing', err);
        active = false;
      }
    }
    if (!soundRingsWhere(inFront, active)) return;
    let may = true;
    try {
      may = !!(await a.mayRing());
    } catch (err) {
      console.warn('ombrel: sound-arbiter failed — ringing anyway', err);
    }
    if (may) (deps.play ?? playSound)(id);
  }

  function toastSession(rid, sid, kind) {
    const svc = capability('desktop-toast');
    const s = session(rid, sid);
    if (!svc || !s || sessionSoundMode(rid, s) === 'sleep' || hasFocus()) return;
    const name = typeof s.title === 'string' ? s.title.trim() : '';
    let text;
    if (kind === 'cache') {
      // Only sessions whose context the page reads (agent sessions) have a cache to lose.
      const ctx = sessionContext(deps.store.runners.get(rid), s, Date.now());
      if (!ctx?.cacheAt) return;
      text = cacheToast(name, cacheMinutesLeft(ctx, Date.now()));
    } else {
      const names = [name];
      for (const [orid, r] of deps.store.runners) {
        for (const [osid, o] of r.sessions) {
          if (orid === rid && osid === sid) continue;
          if (!o.unread || o.state === 'dead' || o.muted) continue;
          names.push(typeof o.title === 'string' ? o.title.trim() : '');
        }
      }
      text = waitingToast(names);
    }
    try {
      Promise.resolve(svc.notify({ title: text.title, body: text.body, rid, sid })).catch(() => {});
    } catch {
      // the desktop refused: nothing raised
    }
  }

  /** The top bar's global switch. */
  function drawSwitch(btn, icon) {
    if (!btn) return;
    const on = globalOn();
    btn.classList.toggle('muted', !on);
    const label = on ? t('settings.sound.turnOff', undefined, 'Turn notification sound off') : t('settings.sound.turnOn', undefined, 'Turn notification sound on');
    btn.setAttribute('aria-label', label);
    // The kit's tooltip (hydrated by the shell), kept inside the window unlike a native title.
    btn.setAttribute('data-ov-tip', label);
    if (icon) btn.replaceChildren(icon({ name: on ? 'sound' : 'sound-off', size: 15 }));
    deps.redraw?.();
  }
  // The arbiter's switches, read again; the top bar's switch drawn after.
  function readMachine(btn, icon) {
    const a = arbiter();
    if (!a) return Promise.resolve();
    return Promise.all([
      ask(() => a.muted()).then((m) => { machine.on = !m; }, () => {}),
      ask(() => a.whenActive()).then((w) => { machine.whenActive = !!w; }, () => {}),
    ]).then(() => drawSwitch(btn, icon));
  }
  function wireSwitch(btn, icon) {
    if (!btn) return;
    drawSwitch(btn, icon);
    readMachine(btn, icon);
    globalThis.window?.addEventListener?.('focus', () => { readMachine(btn, icon); });
    btn.addEventListener('click', () => {
      const next = !globalOn();
      const a = arbiter();
      if (!a) {
        set(storage, K.on, next ? '1' : '0');
        drawSwitch(btn, icon);
        return;
      }
      machine.on = next;
      drawSwitch(btn, icon);
      ask(() => a.setMuted(!next)).catch((err) => {
        console.error('ombrel: cannot write the machine sound switch', err);
        deps.showToast?.(t('settings.sound.saveFailed', undefined, 'Could not save the sound switch'));
        readMachine(btn, icon);
      });
    });
  }

  return {
    sessionSoundValue, hasOwnSound, setSessionSound, effectiveSessionSound, setSessionNoSound, sessionSoundMode, cycleSoundMode,
    soundChipState, onSoundChip: cycleSoundMode, playSessionSound, toastSession, readMachine,
    setNotifSound, getNotifSound, setNotifSoundWhenActive, getNotifSoundWhenActive, soundWhenActiveNow, globalOn, wireSwitch,
  };
}
