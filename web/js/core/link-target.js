// Where a link found in terminal output may lead: the one gate for web addresses
// (only http, https and plain mailto leave the page) and the sessions a mention or
// a handle names.
const MAILTO_KEYS = new Set(['to', 'cc', 'bcc', 'subject', 'body']);

/** {action: 'open', url} with the normalized address, or {action: 'none'}. */
export function linkTarget(address) {
  let u;
  try {
    u = new URL(String(address ?? ''));
  } catch {
    return { action: 'none' };
  }
  if (u.protocol === 'http:' || u.protocol === 'https:') return { action: 'open', url: u.href };
  if (u.protocol !== 'mailto:') return { action: 'none' };
  for (const key of new URLSearchParams(u.search).keys()) {
    if (!MAILTO_KEYS.has(key.toLowerCase())) return { action: 'none' };
  }
  return { action: 'open', url: u.href };
}

export const SHOWN_NAME = 60;
// Controls, bidirectional marks and embeddings, line and paragraph separators.
const UNSHOWN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;

export function shownName(name) {
  const clean = String(name ?? '').replace(UNSHOWN, '');
  const chars = [...clean];
  return chars.length > SHOWN_NAME ? `${chars.slice(0, SHOWN_NAME).join('')}…` : clean;
}

// The runners in search order: the one the text came from first.
function* searchOrder(runners, rid) {
  const own = runners?.get?.(rid);
  if (own) yield [[rid, own]];
  yield [...(runners ?? [])].filter(([id]) => id !== rid);
}

function find(runners, rid, match) {
  for (const group of searchOrder(runners, rid)) {
    const hits = [];
    for (const [id, r] of group) for (const [sid, s] of r.sessions ?? []) if (match(s)) hits.push({ rid: id, sid });
    if (hits.length === 1) return { kind: 'one', ...hits[0] };
    if (hits.length > 1) return { kind: 'many' };
  }
  return { kind: 'none' };
}

const names = (s) => [s?.session_name, s?.title, s?.peer_name].filter((n) => typeof n === 'string');

export function sessionNamed(runners, rid, name) {
  const want = String(name ?? '');
  if (!want) return { kind: 'none' };
  return find(runners, rid, (s) => names(s).includes(want));
}

export function sessionMentioned(runners, rid, m) {
  const name = String(m?.name ?? '');
  const text = String(m?.text ?? '');
  if (text && text !== name) {
    const whole = sessionNamed(runners, rid, text);
    if (whole.kind !== 'none') return whole;
  }
  if (m?.ref) {
    const byRef = find(runners, rid, (s) => typeof s.peer_ref === 'string' && s.peer_ref.startsWith(m.ref));
    if (byRef.kind === 'one') return byRef;
  }
  return sessionNamed(runners, rid, name);
}

const skeletons = new Map();
export const SKELETONS_MAX = 1000;
/** Letters and digits kept, every other run one "-", none at either end. */
export function skeleton(text) {
  const key = String(text ?? '');
  let sk = skeletons.get(key);
  if (sk !== undefined) return sk;
  sk = key.replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '');
  if (skeletons.size >= SKELETONS_MAX) skeletons.clear();
  skeletons.set(key, sk);
  return sk;
}

export function sessionHandled(runners, rid, handle) {
  const want = skeleton(handle);
  if (!want) return { kind: 'none' };
  return find(runners, rid, (s) => names(s).some((n) => skeleton(n) === want));
}
