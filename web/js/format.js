// Short forms for people: session-type badges, folder names and paths, remote
// addresses, byte counts and remaining times. Pure functions.

const ACRONYMS = { claude: 'CLD', codex: 'CDX', aider: 'AID', shell: 'SH' };

/** The short badge of a session type ("CLD", "SH", "MYT" for "my-tool"). */
export function typeAcronym(type) {
  const id = String(type ?? '');
  if (Object.hasOwn(ACRONYMS, id)) return ACRONYMS[id];
  return [...id].filter((c) => /[\p{L}\p{N}]/u.test(c)).slice(0, 3).join('').toUpperCase();
}

// Drops the Windows extended-length prefix (\\?\ and \\?\UNC\) and trailing separators.
function cleanPath(path) {
  let p = String(path ?? '');
  if (p.startsWith('\\\\?\\')) {
    p = p.startsWith('UNC\\', 4) ? `\\\\${p.slice(8)}` : p.slice(4);
  }
  return p.replace(/[/\\]+$/, '');
}

const isWindowsPath = (p) => p.includes('\\') && !p.includes('/');

/** The last segment of a folder path. */
export function baseName(folder) {
  const p = cleanPath(folder);
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

function segmentsOf(p) {
  const segs = p.split(/[/\\]+/).filter(Boolean);
  if (isWindowsPath(p)) {
    if (segs.length >= 3 && segs[1].toLowerCase() === 'users') return ['~', ...segs.slice(3)];
  } else if (segs.length >= 2 && (segs[0] === 'home' || segs[0] === 'Users')) {
    return ['~', ...segs.slice(2)];
  }
  return segs;
}

/** The segments of a path for display, the home folder as "~". */
export function pathSegments(folder) {
  return segmentsOf(cleanPath(folder));
}

/** "~/.../app/site": the first segment, "..." and the last `tail` segments. */
export function shortenPath(folder, tail = 2) {
  const p = cleanPath(folder);
  const sep = isWindowsPath(p) ? '\\' : '/';
  const keep = Math.max(1, Math.floor(Number(tail) || 1));
  const segs = segmentsOf(p);
  if (segs.length <= keep + 1) return segs.join(sep);
  return [segs[0], '...', ...segs.slice(-keep)].join(sep);
}

/** A remote address "user@host:port" as {user, host, port} texts, or null. */
export function parseTarget(text) {
  const s = String(text ?? '').trim();
  if (s === '') return null;
  const at = s.lastIndexOf('@');
  const user = at > 0 ? s.slice(0, at) : '';
  const rest = at >= 0 ? s.slice(at + 1) : s;
  let host = rest;
  let port = '';
  const bracketed = /^(\[[^\]]*\]):(\d+)$/.exec(rest);
  const named = /^([^:]+):(\d+)$/.exec(rest);
  if (bracketed) [, host, port] = bracketed;
  else if (named) [, host, port] = named;
  if (host === '') return null;
  return { user, host, port };
}

const UNITS = ['B', 'kB', 'MB', 'GB'];

/** "1023 B", "1.0 kB", "100 kB"; "—" for counts that are not counts. */
export function formatBytes(count) {
  const n = Number(count);
  if (typeof count !== 'number' || !Number.isFinite(n) || n < 0) return '—';
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${value.toFixed(0)} B`;
  return `${value < 100 ? value.toFixed(1) : value.toFixed(0)} ${UNITS[unit]}`;
}

/** "a moment", "35 s", "1.5 min", "10 min"; "" for times that are not times. */
export function formatEta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 5) return 'a moment';
  if (seconds < 60) return `${Math.round(seconds / 5) * 5} s`;
  const minutes = Math.round(seconds / 30) / 2;
  if (minutes < 10 && !Number.isInteger(minutes)) return `${minutes.toFixed(1)} min`;
  return `${Math.round(minutes)} min`;
}

/**
 * Seconds until `total` bytes are done, from samples {t (ms), bytes}, measured over
 * the last `windowMs`; null when it cannot be told.
 */
export function etaSeconds(samples, total, windowMs = 5000) {
  if (!total || !Array.isArray(samples) || samples.length < 2) return null;
  const last = samples[samples.length - 1];
  if (last.bytes >= total) return 0;
  let base = samples[0];
  for (let i = 0; i < samples.length - 1; i++) {
    if (samples[i].t >= last.t - windowMs) {
      base = samples[i];
      break;
    }
  }
  const secs = (last.t - base.t) / 1000;
  const bytes = last.bytes - base.bytes;
  if (!(secs > 0) || !(bytes > 0)) return null;
  return (total - last.bytes) / (bytes / secs);
}
