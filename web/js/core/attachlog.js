// Optional console logs of attaching and of uploads, switched on by
// localStorage "ombrel.attachlog" = "1" and "ombrel.uploadlog" = "1" at page load.
const t0 = globalThis.performance?.now?.() ?? Date.now();

function readOn(key) {
  try { return globalThis.localStorage?.getItem(key) === '1'; } catch { return false; }
}

const on = readOn('ombrel.attachlog');
const uploadOn = readOn('ombrel.uploadlog');

export function attachLogOn() { return on; }
export function uploadLogOn() { return uploadOn; }

function line(kind, event, data, colour) {
  const ms = Math.round((globalThis.performance?.now?.() ?? Date.now()) - t0);
  console.log(`%c[${kind} ${ms}ms] ${event}`, `color:${colour};font-weight:bold`, data ?? '');
}

export function attachLog(event, data) { if (on) line('attach', event, data, '#d9a22e'); }
export function uploadLog(event, data) { if (uploadOn) line('upload', event, data, '#3fae5a'); }
