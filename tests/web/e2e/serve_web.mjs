// Serves the front end tree to Chromium through request interception on a made-up
// origin, with the start record under test as /config.js. It stands in for the page
// harness until that exists; tests use `openBrowser`, `openPage` and `noPageErrors`.

import assert from 'node:assert/strict';
import { readFile, access } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const WEB = path.join(ROOT, 'web');
const STUBS = path.join(ROOT, 'tests/web/e2e/stubs');
export const ORIGIN = 'http://ombrel.test';

// The policy the shell sends with the page: no inline script, no eval.
const CSP = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
  + "img-src 'self' data:; font-src 'self' data:; base-uri 'none'; object-src 'none'";

// The terminal renderer is served from its npm copies, as the asset table takes it.
const XTERM = {
  '/vendor/xterm.js': '@xterm/xterm/lib/xterm.js',
  '/vendor/xterm.css': '@xterm/xterm/css/xterm.css',
};
for (const addon of ['fit', 'clipboard', 'unicode11', 'image', 'progress', 'web-links', 'webgl']) {
  XTERM[`/vendor/addon-${addon}.js`] = `@xterm/addon-${addon}/lib/addon-${addon}.js`;
}

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.json': 'application/json', '.woff2': 'font/woff2', '.stamp': 'text/plain',
};

const exists = (file) => access(file).then(() => true, () => false);

async function fileFor(urlPath) {
  if (Object.hasOwn(XTERM, urlPath)) return path.join(WEB, 'node_modules', XTERM[urlPath]);
  const rel = urlPath === '/' ? 'index.html' : decodeURIComponent(urlPath.slice(1));
  const file = path.resolve(WEB, rel);
  if (!file.startsWith(WEB + path.sep) || rel.startsWith('node_modules')) return null;
  if (await exists(file)) return file;
  // The design kit comes on its own branch: until it is here, a minimal stand-in.
  const stub = path.join(STUBS, path.basename(rel));
  if (rel.startsWith('vendor/ombrel-ui/') && await exists(stub)) return stub;
  return null;
}

export async function openBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), ...args],
  });
}

/**
 * A new page in a new context, serving web/ at ORIGIN. `record` becomes
 * `window.__OMBREL__` (undefined: an empty config.js); `override(urlPath)` may answer
 * a request itself with a route.fulfill options object, or null to go on.
 * The page collects its console lines in `page.consoleLines`; `page.waitForConsole(text)`
 * waits for one that holds the text.
 */
export async function openPage(browser, { record, override } = {}) {
  const context = await browser.newContext();
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const special = override?.(url.pathname);
    if (special) return route.fulfill(special);
    if (url.pathname === '/config.js') {
      const body = record === undefined ? '' : `window.__OMBREL__ = ${JSON.stringify(record)};\n`;
      return route.fulfill({ status: 200, contentType: 'text/javascript', body });
    }
    const file = await fileFor(url.pathname);
    if (!file) return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    const headers = url.pathname === '/' || url.pathname.endsWith('.html')
      ? { 'content-security-policy': CSP } : {};
    return route.fulfill({
      status: 200,
      contentType: TYPES[path.extname(file)] ?? 'application/octet-stream',
      headers,
      body: await readFile(file),
    });
  });
  const page = await context.newPage();
  page.consoleLines = [];
  const waiters = new Set();
  const note = (line) => {
    page.consoleLines.push(line);
    for (const w of waiters) if (line.text.includes(w.text)) { waiters.delete(w); w.resolve(line); }
  };
  page.on('console', (msg) => note({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => note({ type: 'pageerror', text: String(err) }));
  // Resolves with the first console line (seen before or after the call) holding `text`.
  page.waitForConsole = (text) => {
    const seen = page.consoleLines.find((l) => l.text.includes(text));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => waiters.add({ text, resolve }));
  };
  return page;
}

// Fails the test when the page threw an uncaught error, listing them.
export function noPageErrors(page) {
  const errors = page.consoleLines.filter((l) => l.type === 'pageerror');
  assert.ok(errors.length === 0, JSON.stringify(errors));
}
