// The page's start record and the tab's identity.
//
// The desktop shell (or the hub that serves the page) injects `window.__OMBREL__`
// before any page script runs; `ombrelConfig` reads it with every missing or
// ill-typed field at its default. The tab identity names this browser tab to the
// runners: a UUID kept in session storage and a count of loads in the tab.

const DEFAULTS = Object.freeze({
  edition: 'qel',
  transport: 'socket',
  wsBase: '',
  features: Object.freeze({}),
  instance: 0,
  moveTo: '',
});

const TAB_KEY = 'ombrel-client-tab';
const LOAD_KEY = 'ombrel-client-load';

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** A normalized copy of `window.__OMBREL__`. */
export function ombrelConfig(raw = globalThis.__OMBREL__) {
  const src = isPlainObject(raw) ? raw : {};
  const text = (name) => (typeof src[name] === 'string' ? src[name] : DEFAULTS[name]);
  return {
    edition: text('edition'),
    transport: text('transport'),
    wsBase: text('wsBase'),
    features: isPlainObject(src.features) ? { ...src.features } : {},
    instance: typeof src.instance === 'number' && Number.isFinite(src.instance) ? src.instance : 0,
    moveTo: text('moveTo'),
  };
}

function randomBytes16() {
  const bytes = new Uint8Array(16);
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi?.getRandomValues === 'function') {
    cryptoApi.getRandomValues(bytes);
  } else {
    for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  return bytes;
}

/** A random (version 4) UUID in its lower-case text form. */
export function randomUuid() {
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID();
  const b = randomBytes16();
  b[6] = (b[6] & 0x0f) | 0x40; // version 4
  b[8] = (b[8] & 0x3f) | 0x80; // variant 10
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readIdentity() {
  try {
    const storage = globalThis.sessionStorage;
    if (!storage) throw new Error('no session storage');
    let tab = storage.getItem(TAB_KEY);
    if (typeof tab !== 'string' || tab === '') {
      tab = randomUuid();
      storage.setItem(TAB_KEY, tab);
    }
    const stored = storage.getItem(LOAD_KEY);
    const previous = /^\d+$/.test(stored ?? '') ? Number(stored) : 0;
    const load = (Number.isSafeInteger(previous) ? previous : 0) + 1;
    storage.setItem(LOAD_KEY, String(load));
    return { client_tab: tab, client_load: load };
  } catch {
    // storage that throws: a fresh identity for this page, nothing kept
    return { client_tab: randomUuid(), client_load: 1 };
  }
}

let identity = null;

/** {client_tab, client_load} of this page, read once and kept for its life. */
export function clientTabIdentity() {
  identity ??= Object.freeze(readIdentity());
  return identity;
}
