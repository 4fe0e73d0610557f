// This window's local copies of the own session order and the runner order.
const OWN_KEY = 'ombrel-ownlist';
const ORDER_KEY = 'ombrel-runnerorder';

function read(key, storage) {
  try {
    const text = storage?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function write(key, value, storage) {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // storage refused: kept in memory only
  }
}

/** The own order: runner id to a list of session keys, strings only. */
export function cleanOwnOrder(order) {
  const out = {};
  if (!order || typeof order !== 'object' || Array.isArray(order)) return out;
  for (const [rid, keys] of Object.entries(order)) {
    if (Array.isArray(keys)) out[rid] = [...new Set(keys.filter((k) => typeof k === 'string' && k))];
  }
  return out;
}

export function loadOwnList(storage = globalThis.localStorage) {
  const doc = read(OWN_KEY, storage);
  return doc && doc.v === 1 ? cleanOwnOrder(doc.order) : {};
}

export function saveOwnList(order, storage = globalThis.localStorage) {
  write(OWN_KEY, { v: 1, order: cleanOwnOrder(order) }, storage);
}

export function loadRunnerOrder(storage = globalThis.localStorage) {
  const doc = read(ORDER_KEY, storage);
  return doc && doc.v === 1 && Array.isArray(doc.order) ? doc.order.filter((x) => typeof x === 'string') : [];
}

export function saveRunnerOrder(ids, storage = globalThis.localStorage) {
  write(ORDER_KEY, { v: 1, order: ids.filter((x) => typeof x === 'string') }, storage);
}
