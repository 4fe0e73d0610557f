// Opens the design kit's test page in Debian's Chromium. The page and web/ are served through
// request routing on a made-up origin, so no server runs: /__test/* comes from
// tests/web/pages, everything else from web/.
import { before, after } from 'node:test';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const ORIGIN = 'http://ombrel.test';
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.json': 'application/json' };

async function serve(route) {
  const { pathname } = new URL(route.request().url());
  const rel = normalize(decodeURIComponent(pathname)).replace(/^\/+/, '');
  if (rel.startsWith('..')) return route.fulfill({ status: 403 });
  const file = rel.startsWith('__test/') ? join(root, 'tests', 'web', 'pages', rel.slice(7)) : join(root, 'web', rel);
  try {
    const body = await readFile(file);
    await route.fulfill({ status: 200, body, headers: { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' } });
  } catch {
    await route.fulfill({ status: 404, body: 'not found' });
  }
}

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// A fresh page of the kit: {page, context, console: [lines]}.
export async function openKit(browser, { clock = false, reducedMotion = 'no-preference', viewport = { width: 1000, height: 700 }, path = '/__test/kit.html', deviceScaleFactor = 1 } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion, deviceScaleFactor });
  await context.route(`${ORIGIN}/**`, serve);
  const page = await context.newPage();
  const lines = [];
  page.on('console', (m) => lines.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => lines.push({ type: 'pageerror', text: String(e) }));
  // The page's clock stands still after loading; tests move it with page.clock.runFor.
  if (clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.goto(`${ORIGIN}${path}`);
  if (clock) await page.clock.pauseAt(new Date('2026-01-01T01:00:00Z'));
  return { page, context, console: lines };
}

export const kitUrl = (name) => `${ORIGIN}/vendor/ombrel-ui/${name}`;

// One browser for a test file's kit pages, launched before its tests and closed after them.
// The function it gives, withKit(opts, fn), opens a fresh kit page (openKit's options), runs
// fn on it and closes it.
export function kitBrowser() {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  return async (opts, fn) => {
    const k = await openKit(browser, opts);
    try { return await fn(k); } finally { await k.context.close(); }
  };
}
