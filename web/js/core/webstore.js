// A copy of the page's own settings kept with the desktop services, because the
// web view may lose recent localStorage writes when the app quits at once and the
// page's origin changed once between versions. The copy is put back by a script
// the shell runs before any page script; this module only sends it.

export const TRANSIENT = new Set(['ombrel.devreload']);
export const GENERATION = 'ombrel-webstore-gen';

const belongs = (key) => typeof key === 'string' && /^ombrel[-.]/.test(key);

// A web storage lists its keys as own properties at once; key(i) may walk for each.
function keysOf(storage) {
  if (typeof Storage !== 'undefined' && storage instanceof Storage) return Object.keys(storage);
  const keys = [];
  for (let i = 0; i < storage.length; i++) keys.push(storage.key(i));
  return keys;
}

export function snapshot(storage) {
  const out = {};
  for (const key of keysOf(storage)) {
    if (!belongs(key) || TRANSIENT.has(key) || key === GENERATION) continue;
    const value = storage.getItem(key);
    if (value !== null && value !== undefined) out[key] = value;
  }
  return out;
}

let installed = null;
// Set while the backup writes its own generation key, which is no change of the page's.
let writingOwn = false;

/** Wraps the storage's writes so that each change (debounced) sends a copy; resolves with the first save. */
export function installBackup({ storage = globalThis.localStorage, save, debounceMs = 200, win = globalThis.window } = {}) {
  let lastSent = null;
  let timer = null;

  async function saveNow() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    let text;
    let snap;
    try {
      snap = snapshot(storage);
      text = JSON.stringify(snap);
    } catch {
      return false;
    }
    if (text === lastSent) return true;
    lastSent = text;
    let gen = Number(storage.getItem(GENERATION));
    if (!Number.isFinite(gen)) gen = 0;
    gen += 1;
    writingOwn = true;
    try {
      storage.setItem(GENERATION, String(gen));
    } catch {
      // the copy still carries it
    } finally {
      writingOwn = false;
    }
    try {
      await save(JSON.stringify({ ...snap, [GENERATION]: String(gen) }));
      return true;
    } catch {
      if (lastSent === text) lastSent = null;
      return false;
    }
  }

  // Each write only moves the due time; one timer runs until the writes have
  // been quiet for debounceMs (re-arming a timer per write costs more than the write).
  let due = 0;
  const fire = () => {
    const left = due - Date.now();
    if (left > 0) {
      timer = setTimeout(fire, left);
      return;
    }
    timer = null;
    saveNow();
  };
  const arm = () => {
    due = Date.now() + debounceMs;
    if (timer === null) timer = setTimeout(fire, debounceMs);
  };

  const proto = Object.getPrototypeOf(storage);
  if (installed?.proto !== proto) {
    for (const op of ['setItem', 'removeItem', 'clear']) {
      const plain = proto[op];
      proto[op] = function wrapped(...args) {
        const out = plain.apply(this, args);
        if (!writingOwn) installed?.arm();
        return out;
      };
    }
  }
  installed = { proto, arm };
  win?.addEventListener?.('pagehide', () => { saveNow(); });
  return saveNow();
}

/** The address to move to, or '' when there is none or it is this page's own origin. */
export function moveTarget(moveTo, here) {
  if (typeof moveTo !== 'string' || !moveTo) return '';
  try {
    const to = new URL(moveTo);
    const from = new URL(here);
    if (to.origin === from.origin && to.protocol === from.protocol && to.host === from.host) return '';
    return moveTo;
  } catch {
    return '';
  }
}

/** On the one start on the old origin: once the copy is saved, replace the page with the app origin. */
export async function moveIfOld({ moveTo, location = globalThis.location, backedUp }) {
  const target = moveTarget(moveTo, String(location?.href ?? ''));
  if (!target) return false;
  if (!(await backedUp)) return false;
  location.replace(target);
  return true;
}
