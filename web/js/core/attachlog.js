// Optional console log of attaching (and of uploads), switched on by
// localStorage "ombrel.attachlog" = "1" at page load.
const t0 = globalThis.performance?.now?.() ?? Date.now();

function readOn() {
  try { return globalThis.localStorage?.getItem('ombrel.attachlog') === '1'; } catch { return false; }
}

const on = readOn();

export function attachLogOn() { return on; }

function line(kind, event, data) {
  if (!on) return;
  const ms = Math.round((globalThis.performance?.now?.() ?? Date.now()) - t0);
  console.log(`%c[${kind} ${ms}ms] ${event}`, 'color:#d9a22e;font-weight:bold', data ?? '');
}

export function attachLog(event, data) { line('attach', event, data); }
export function uploadLog(event, data) { line('upload', event, data); }
