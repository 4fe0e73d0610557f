// This window's local copies of the own session order and the runner order.
import { readRunnerOrder, emptyRunnerOrder } from '../core/runner-order.js';

export const OWN_KEY = 'ombrel-ownlist';
export const ORDER_KEY = 'ombrel-runnerorder';
const OWN_RUNNERS = 256;
const OWN_KEYS = 4096;
const OWN_KEY_LEN = 256;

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

/** The own order: runner id to a list of session keys, within the document's caps. */
export function cleanOwnOrder(order) {
  const out = {};
  if (!order || typeof order !== 'object' || Array.isArray(order)) return out;
  for (const [rid, keys] of Object.entries(order).slice(0, OWN_RUNNERS)) {
    if (!Array.isArray(keys)) continue;
    out[rid] = keys.filter((k) => typeof k === 'string' && k.length <= OWN_KEY_LEN).slice(0, OWN_KEYS);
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

/** The runner order document ({v, order, seen}); an empty one when none is stored. */
export function loadRunnerOrder(storage = globalThis.localStorage) {
  return readRunnerOrder(read(ORDER_KEY, storage)) ?? emptyRunnerOrder();
}

export function saveRunnerOrder(doc, storage = globalThis.localStorage) {
  write(ORDER_KEY, doc, storage);
}
