// Recent conversations whose transcript is gone, and the switch that shows them.
const KEY = 'ombrel.showexpired';

export function isExpiredRecent(row) {
  return !!row && !row.live_session_id && !row.external && row.transcript_exists === false;
}

export function visibleRecent(rows, showExpired) {
  const all = Array.isArray(rows) ? rows : [];
  const expired = all.filter(isExpiredRecent).length;
  return { rows: showExpired ? all : all.filter((r) => !isExpiredRecent(r)), expired };
}

export function loadShowExpired(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

export function saveShowExpired(on, storage = globalThis.localStorage) {
  try {
    if (on) storage?.setItem(KEY, '1');
    else storage?.removeItem(KEY);
  } catch {
    // storage refused: the switch lives for this page only
  }
}
