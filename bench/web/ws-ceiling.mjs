// What the browser itself takes to receive bytes over a WebSocket, with a page
// that only counts them: the ceiling of any road through the page harness,
// whose bridge to the page is a WebSocket. A server of one function on
// 127.0.0.1 sends `bytes` in binary messages of `size` bytes, each round on a
// new socket; the times are the page's, from the socket's open to the last byte.
import crypto from 'node:crypto';
import http from 'node:http';

const PAGE = `<!doctype html><script>
window.receive = (total) => new Promise((resolve, reject) => {
  const ws = new WebSocket('ws://' + location.host + '/');
  ws.binaryType = 'arraybuffer';
  let got = 0;
  let t0 = 0;
  ws.onopen = () => { t0 = performance.now(); ws.send('go'); };
  ws.onmessage = (e) => {
    got += e.data.byteLength;
    if (got >= total) { resolve(performance.now() - t0); ws.close(); }
  };
  ws.onerror = () => reject(new Error('the socket failed'));
});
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

function send(sock, bytes, size) {
  sock.once('data', async () => {
    const message = Buffer.concat([head(size), Buffer.alloc(size, 'x')]);
    for (let sent = 0; sent < bytes && !sock.destroyed; sent += size) {
      if (!sock.write(message)) await new Promise((r) => sock.once('drain', r));
    }
  });
}

// The page's times in ms, one per round.
export async function wsCeiling(browser, { bytes, size = 32 * 1024, rounds = 6 }) {
  const server = http.createServer((req, res) => res.end(PAGE));
  server.on('upgrade', (req, sock) => {
    sock.on('error', () => {});
    sock.setNoDelay(true);
    const accept = crypto.createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    send(sock, bytes, size);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const times = [];
    for (let i = 0; i < rounds; i++) times.push(await page.evaluate((total) => window.receive(total), bytes));
    return times;
  } finally {
    await context.close();
    server.closeAllConnections();
    server.close();
  }
}
