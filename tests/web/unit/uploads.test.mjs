// The pasted text of an uploaded file and the waiting of one upload step: its
// reply, the runner's error, no connection, a closed one and no reply in time.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { uploadPaste, uploadedName } = await import('../../../web/js/core/upload-paste.js');
const { createUploads } = await import('../../../web/js/app/uploads.js');

test('pasted text: pictures by their path, other files as an attachment mark, prefix and controls gone', () => {
  const hex = '0123456789abcdef0123456789abcdef';
  const cases = [
    [`/up/${hex}-report.pdf`, `[Attachment 'report.pdf' Path:/up/${hex}-report.pdf] `],
    [`/up/${hex}-PHOTO.PNG`, `/up/${hex}-PHOTO.PNG`],
    ['C:\\up\\shot.JpEg', 'C:\\up\\shot.JpEg'],
    ['/up/a.webp', '/up/a.webp'],
    ['/up/a.gif.txt', "[Attachment 'a.gif.txt' Path:/up/a.gif.txt] "],
    [`/up/${hex.toUpperCase()}-x.pdf`, `[Attachment '${hex.toUpperCase()}-x.pdf' Path:/up/${hex.toUpperCase()}-x.pdf] `],
    ['/up/x\u001b[201~\r\n.pdf', "[Attachment 'x[201~.pdf' Path:/up/x[201~.pdf] "],
  ];
  for (const [path, want] of cases) assert.equal(uploadPaste(path), want, path);
  assert.equal(uploadedName(`/a/${hex}-b.txt`), 'b.txt');
});

function rig({ open = true, present = true } = {}) {
  const sent = [];
  const timers = [];
  const conn = { isOpen: () => open, sendControl: (m) => sent.push(m) };
  const conns = { conns: new Map(present ? [['r', { conn }]] : []), pendingUploads: new Map() };
  const up = createUploads({ conns, store: { session: () => null }, setTimer: (fn) => { timers.push(fn); return timers.length; }, clearTimer: () => {} });
  return { up, sent, timers, conns };
}

test('one upload step: settled by its reply, refused by an error, failed without a connection or a reply', async () => {
  const a = rig();
  const p = a.up.awaitReply('r', { op: 'upload_begin' });
  assert.equal(a.up.onReply('r', { op: 'upload_ready', id: a.sent[0].id, upload_id: 'u' }), true);
  assert.equal((await p).upload_id, 'u');
  assert.equal(a.conns.pendingUploads.size, 0);
  const e = a.up.awaitReply('r', { op: 'upload_end' });
  a.up.onReply('r', { op: 'error', id: a.sent[1].id });
  await assert.rejects(e, { message: 'upload failed' });
  const late = a.up.awaitReply('r', { op: 'upload_end' });
  a.timers.at(-1)();
  await assert.rejects(late, { message: 'no reply from the runner' });
  assert.equal(a.up.onReply('r', { op: 'ok', id: a.sent[2].id }), false, 'a later reply is not taken');
  await assert.rejects(rig({ present: false }).up.awaitReply('r', {}), { message: 'runner not connected' });
  await assert.rejects(rig({ open: false }).up.awaitReply('r', {}), { message: 'connection lost' });
});
