// The least any road through a WebSocket into a terminal can cost in this
// browser, for the page harness's bridge to the page is a WebSocket. A server
// of one function on 127.0.0.1 sends `data` in binary messages of `size`
// bytes, each round on a new socket, to a page with xterm.js alone (the same
// options and size as the terminal view's) that does one of three things:
//   count   counts the bytes it receives and does nothing else with them;
//   write   writes each message into the terminal as it comes;
//   straight  writes the same bytes, fetched beforehand, in 16 KiB pieces
//           (term.write as the terminal benchmark times it).
// Times are the page's, in ms, until the last byte was counted or parsed.
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';

const XTERM = new URL('../../web/node_modules/@xterm/xterm/', import.meta.url);

const PAGE = `<!doctype html>
<link rel="stylesheet" href="/xterm.css">
<div id="term" style="width: 900px; height: 500px"></div>
<script src="/xterm.js"></script>
<script>
const term = new Terminal({ scrollback: 1000, fontSize: 13, allowProposedApi: true });
term.open(document.getElementById('term'));
const drained = () => new Promise((r) => term.write('', r));
window.receive = (total, write) => new Promise((resolve, reject) => {
  const ws = new WebSocket('ws://' + location.host + '/');
  ws.binaryType = 'arraybuffer';
  let got = 0;
  let t0 = 0;
  ws.onopen = () => { t0 = performance.now(); ws.send('go'); };
  ws.onmessage = async (e) => {
    got += e.data.byteLength;
    if (write) term.write(new Uint8Array(e.data));
    if (got < total) return;
    ws.close();
    if (write) await drained();
    resolve(performance.now() - t0);
  };
  ws.onerror = () => reject(new Error('the socket failed'));
});
window.straight = async () => {
  const bytes = new Uint8Array(await (await fetch('/data')).arrayBuffer());
  const t0 = performance.now();
  for (let off = 0; off < bytes.length; off += 16384) term.write(bytes.subarray(off, off + 16384));
  await drained();
  return performance.now() - t0;
};
window.clear = () => { term.reset(); return drained(); };
</script>`;

// A server's binary message head: no mask, the shortest length form.
function head(n) {
  if (n < 126) return Buffer.from([0x82, n]);
  if (n < 65536) {
    const h = Buffer.from([0x82, 126, 0, 0]);
    h.writeUInt16BE(n, 2);
    return h;
  }
  const h = Buffer.alloc(10);
  h[0] = 0x82;
  h[1] = 127;
  h.writeBigUInt64BE(BigInt(n), 2);
  return h;
}

function send(sock, data, size) {
  sock.once('data', async () => {
    for (let off = 0; off < data.length && !sock.destroyed; off += size) {
      const piece = data.subarray(off, off + size);
      if (!sock.write(Buffer.concat([head(piece.length), piece]))) await new Promise((r) => sock.once('drain', r));
    }
  });
}

const FILES = {
  '/': ['text/html', () => PAGE],
  '/xterm.js': ['text/javascript', () => readFileSync(new URL('lib/xterm.js', XTERM))],
  '/xterm.css': ['text/css', () => readFileSync(new URL('css/xterm.css', XTERM))],
};

// { count, write, straight }: the page's times in ms, `rounds` of each.
export async function wsCeiling(browser, { data, size = 32 * 1024, rounds = 3 }) {
  const server = http.createServer((req, res) => {
    if (req.url === '/data') return res.end(data);
    const [type, body] = FILES[req.url] ?? ['text/plain', () => ''];
    res.setHeader('Content-Type', type);
    return res.end(body());
  });
  server.on('upgrade', (req, sock) => {
    sock.on('error', () => {});
    sock.setNoDelay(true);
    const accept = crypto.createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    send(sock, data, size);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const out = { count: [], write: [], straight: [] };
    // Alternately, so that no way always runs on a warmer page.
    for (let i = 0; i < rounds; i++) {
      out.count.push(await page.evaluate((total) => window.receive(total, false), data.length));
      out.write.push(await page.evaluate((total) => window.receive(total, true), data.length));
      await page.evaluate(() => window.clear());
      out.straight.push(await page.evaluate(() => window.straight()));
      await page.evaluate(() => window.clear());
    }
    return out;
  } finally {
    await context.close();
    server.closeAllConnections();
    server.close();
  }
}
