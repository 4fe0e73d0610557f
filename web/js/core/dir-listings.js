// Folder listings of the runners' browse roots, asked one folder at a time per
// runner with `browse_dir`, given up after 15 s without an answer.
export const NO_ANSWER_MS = 15_000;
export const GONE_ERRORS = Object.freeze([
  'path not found',
  'not a directory',
  'the operating system refused access to this folder',
  'macOS is blocking this folder for a background service — open System Settings › Privacy & Security › Full Disk Access and add ombrel-runner, then try again',
]);

const sameEntries = (a, b) => a.length === b.length && a.every((e, i) => e.name === b[i].name && e.path === b[i].path);

export function createDirListings(host) {
  const setTimer = host.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = host.clearTimer ?? ((id) => clearTimeout(id));
  const listings = new Map();
  const lanes = new Map();

  const lk = (rid, path) => `${rid}\n${path ?? ''}`;
  const lane = (rid) => {
    let l = lanes.get(rid);
    if (!l) lanes.set(rid, (l = { queue: [], flight: null }));
    return l;
  };

  function pump(rid) {
    const l = lane(rid);
    while (!l.flight && l.queue.length) {
      const path = l.queue.shift();
      const id = host.request(rid, path);
      if (id === null || id === undefined) continue;
      const flight = { path, id, timer: null };
      flight.timer = setTimer(() => {
        if (l.flight !== flight) return;
        if (settle(rid, flight, null, '')) host.changed();
      }, NO_ANSWER_MS);
      l.flight = flight;
    }
  }

  function ask(rid, path) {
    const l = lane(rid);
    if (l.flight?.path === path || l.queue.includes(path)) return;
    l.queue.push(path);
    pump(rid);
  }

  // Settles the request in flight; true when what is shown changed.
  function settle(rid, flight, entries, message) {
    const l = lane(rid);
    clearTimer(flight.timer);
    l.flight = null;
    const key = lk(rid, flight.path);
    const old = listings.get(key);
    const kept = old && !GONE_ERRORS.includes(message) ? old.entries : [];
    const next = { entries: entries ?? kept, stale: false, failed: !entries };
    listings.set(key, next);
    pump(rid);
    return !old || old.failed !== next.failed || !sameEntries(old.entries, next.entries);
  }

  return {
    get(rid, path) {
      const known = listings.get(lk(rid, path));
      if (!known || known.stale) ask(rid, path);
      return known ? known.entries : null;
    },
    failed: (rid, path) => !!listings.get(lk(rid, path))?.failed,
    refresh(rid) {
      for (const [k, v] of listings) if (k.startsWith(`${rid}\n`)) v.stale = true;
    },
    refreshPath(rid, path) {
      const known = listings.get(lk(rid, path));
      if (known) known.stale = true;
    },
    answer(rid, id, entries, message) {
      const l = lanes.get(rid);
      if (!l?.flight || l.flight.id !== id) return false;
      const clean = Array.isArray(entries)
        ? entries.filter((e) => e && typeof e.name === 'string' && typeof e.path === 'string').map((e) => ({ name: e.name, path: e.path }))
        : null;
      return settle(rid, l.flight, clean, typeof message === 'string' ? message : '');
    },
    drop(rid) {
      const l = lanes.get(rid);
      if (l?.flight) clearTimer(l.flight.timer);
      lanes.delete(rid);
    },
    pending(rid) {
      const f = lanes.get(rid)?.flight;
      return f ? { rid, path: f.path, id: f.id } : null;
    },
  };
}
