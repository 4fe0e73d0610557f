// A plain static server for page tests that need no runner: the front end's
// modules at /js/, xterm.js and its add-ons at /vendor/ from web/node_modules
// (as the asset table names them), the test pages at /__test/, and an empty
// /config.js (the test injects its own shell bridge). Modules of other parts
// of the page that are not there yet are served by the unit tests' stand-ins.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
const TYPES = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };
const STANDINS = {
  '/js/core/registry.js': 'tests/web/unit/support/standins/registry.mjs',
  '/js/core/i18n.js': 'tests/web/unit/support/standins/i18n.mjs',
  '/js/group.js': 'tests/web/unit/support/standins/group.mjs',
};

function fileFor(p) {
  if (p === '/config.js') return null;
  const vendor = /^\/vendor\/(xterm|addon-[a-z0-9-]+)\.(js|css)$/.exec(p);
  if (vendor) {
    const [, name, ext] = vendor;
    if (name === 'xterm') return path.join(ROOT, 'web/node_modules/@xterm/xterm', ext === 'css' ? 'css/xterm.css' : 'lib/xterm.js');
    return path.join(ROOT, `web/node_modules/@xterm/${name}/lib/${name}.js`);
  }
  if (p.startsWith('/__test/')) return path.join(ROOT, 'tests/web/pages', p.slice(8));
  // The UI kit, which the terminal view's link buttons draw with.
  if (/^\/vendor\/ombrel-ui\/[a-z-]+\.js$/.test(p)) return path.join(ROOT, 'web', p);
  if (p.startsWith('/js/')) {
    const real = path.join(ROOT, 'web', p);
    if (!existsSync(real) && STANDINS[p]) return path.join(ROOT, STANDINS[p]);
    return real;
  }
  return undefined;
}

export async function startStaticPage() {
  const server = http.createServer(async (req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = fileFor(p);
    if (file === null) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end('');
      return;
    }
    if (!file || file.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}
