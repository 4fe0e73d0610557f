// Files dropped on a terminal, or pasted into it as files, go to the runner of its
// session in chunks; the runner stores each in the session's upload folder and
// answers with its path, which is pasted into the terminal for the agent.
import { el } from '../../vendor/ombrel-ui/markup.js';
import { mintRequestId, uuidToBytes, UPLOAD_CHUNK_MAX } from '../ombrel.js';
import { t } from '../core/i18n.js';
import { uploadPaste, isPictureName, hasControls } from '../core/upload-paste.js';
import { uploadLog } from '../core/attachlog.js';

export const UPLOAD_MAX = 5 * 1024 * 1024;
export const UPLOAD_CHUNK = UPLOAD_CHUNK_MAX;
export const UPLOAD_HIWATER = 256 * 1024;
export const PACE_MS = 15;
export const UPLOAD_REPLY_TIMEOUT_MS = 60_000;
const AGENTS = new Set(['claude', 'codex']);

/**
 * deps: conns (the connections, with `conns` and `pendingUploads`), store,
 * mayAct(), activeTarget() (the active view's terminal target or null),
 * focusTarget(target), stage, showToast(text), announce(text); sleep(ms) and
 * setTimer/clearTimer for tests.
 */
export function createUploads(deps) {
  const { conns, store } = deps;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id));
  const sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  const toast = (text) => deps.showToast?.(text);

  function awaitReply(rid, req, limit = UPLOAD_REPLY_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const entry = conns.conns.get(rid);
      if (!entry) { reject(new Error('runner not connected')); return; }
      if (!entry.conn.isOpen()) { reject(new Error('connection lost')); return; }
      const id = mintRequestId();
      const key = `${rid}:${id}`;
      let timer = null;
      const done = () => { clearTimer(timer); conns.pendingUploads.delete(key); };
      conns.pendingUploads.set(key, {
        resolve: (m) => { done(); resolve(m); },
        reject: (err) => { done(); reject(err); },
      });
      timer = setTimer(() => {
        if (!conns.pendingUploads.has(key)) return;
        done();
        reject(new Error('no reply from the runner'));
      }, limit);
      entry.conn.sendControl({ ...req, id });
    });
  }

  /** The runner connection's reply, at its turn: settles a waiting upload step. */
  function onReply(rid, msg) {
    if (!['upload_ready', 'upload_done', 'ok', 'error'].includes(msg?.op)) return false;
    const w = conns.pendingUploads.get(`${rid}:${msg.id}`);
    if (!w) return false;
    if (msg.op === 'error') w.reject(new Error((typeof msg.message === 'string' && msg.message) || 'upload failed'));
    else w.resolve(msg);
    return true;
  }

  const stillShows = (target) => !!target.view && !target.view.disposed && target.view.sidStr === target.sid && (target.shows?.() ?? true);

  function overlay(name) {
    const fill = el('span', { class: 'upload-fill' });
    const box = el('div', { class: 'upload-overlay' },
      el('div', { class: 'upload-label', text: t('session.uploading', { name }, 'Uploading {name}…') }),
      el('div', { class: 'upload-bar' }, fill));
    const stage = deps.stage;
    stage?.append(box);
    // Redrawing the views (a split, a view switch, an applied document) empties the
    // stage; the overlay goes back while its upload runs.
    const keep = stage && typeof MutationObserver === 'function'
      ? new MutationObserver(() => { if (box.parentNode !== stage) stage.append(box); }) : null;
    keep?.observe(stage, { childList: true });
    return {
      box,
      set: (f) => { fill.style.width = `${Math.round(Math.max(0, Math.min(1, f)) * 100)}%`; },
      remove: () => { keep?.disconnect(); box.remove(); },
    };
  }

  async function handleFileDrop(file, target, batch = { first: true }) {
    if (deps.mayAct && !deps.mayAct()) {
      toast(t('identity.viewOnlyCannot', undefined, 'You are signed in as view-only, so you cannot do this.'));
      return false;
    }
    const tg = target ?? deps.activeTarget?.();
    if (!tg || !conns.conns.get(tg.rid)) return false;
    const type = store.session(tg.rid, tg.sid)?.session_type ?? '';
    if (!AGENTS.has(type)) {
      toast(t('session.dropUnsupported', undefined, 'Drop is available for Claude and Codex sessions'));
      return false;
    }
    if (file.size > UPLOAD_MAX) {
      toast(t('session.fileTooLarge', { maxMb: 5 }, 'File is too large (max {maxMb} MiB)'));
      return true;
    }
    if (batch.first) {
      batch.first = false;
      deps.focusTarget?.(tg);
    }
    const ov = overlay(file.name);
    uploadLog('start', { name: file.name, size: file.size });
    try {
      const ready = await awaitReply(tg.rid, { op: 'upload_begin', session_id: tg.sid, filename: file.name, total_len: file.size });
      uploadLog('ready', ready);
      const uploadId = uuidToBytes(ready.upload_id);
      if (uploadId.length !== 16) throw new Error('upload failed');
      const bytes = new Uint8Array(await file.arrayBuffer());
      uploadLog('read', { len: bytes.length });
      const conn = conns.conns.get(tg.rid)?.conn;
      for (let at = 0, n = 0; at < bytes.length; at += UPLOAD_CHUNK, n += 1) {
        let paced = 0;
        while (conn?.isOpen() && conn.bufferedAmount() > UPLOAD_HIWATER) {
          paced += 1;
          await sleep(PACE_MS);
        }
        if (paced) uploadLog('pace', { waits: paced });
        if (!conn || !conn.isOpen() || conns.conns.get(tg.rid)?.conn !== conn) throw new Error('connection lost');
        conn.sendUpload(uploadId, BigInt(n), bytes.subarray(at, Math.min(bytes.length, at + UPLOAD_CHUNK)));
        uploadLog('chunk', { n });
        ov.set((at + UPLOAD_CHUNK) / bytes.length);
      }
      uploadLog('end.send');
      const done = await awaitReply(tg.rid, { op: 'upload_end', upload_id: ready.upload_id });
      uploadLog('done', done);
      if (typeof done.path === 'string' && done.path) {
        if (hasControls(done.path)) throw new Error('the stored path holds control characters');
        if (stillShows(tg)) {
          tg.view.pasteText(uploadPaste(done.path));
          deps.announce?.(isPictureName(done.path)
            ? t('session.imageAttached', undefined, 'Image attached') : t('session.fileAttached', undefined, 'File attached'));
        }
      }
    } catch (err) {
      const msg = String(err?.message ?? err);
      uploadLog('failed', msg);
      toast(t('session.uploadFailed', { msg }, 'Upload failed: {msg}'));
    } finally {
      ov.remove();
    }
    return true;
  }

  async function handleFileDrops(files, target) {
    const list = [...(files ?? [])];
    const tg = target ?? deps.activeTarget?.();
    const batch = { first: true };
    for (let i = 0; i < list.length; i += 1) {
      if (i > 0 && tg && !stillShows(tg)) {
        toast(t('session.dropRestNotAttached', undefined, 'The other files were not attached: the session is no longer shown'));
        return;
      }
      if (!(await handleFileDrop(list[i], tg, batch))) return;
    }
  }

  return { awaitReply, onReply, handleFileDrop, handleFileDrops, activeTarget: () => deps.activeTarget?.() ?? null };
}

/**
 * Files dragged over the stage, dropped on it and pasted into a terminal: which terminal they
 * are for, the hints while dragging, and the refusals. Drags that started on this page (session
 * rows, panes, tabs, cards) are the pane drops' and are left alone.
 *
 * deps: stage; paneTarget(pane element) (the terminal target of that pane, or null);
 * activeTarget(); showsDetail(target) (whether its pane or the direct view shows its detail
 * face); upload(files, target); refuse(text); doc (the document, for tests).
 */
export function wireFileDrops(deps) {
  const { stage } = deps;
  const doc = deps.doc ?? document;
  let depth = 0;
  let marked = null;
  let hint = null;
  let inPage = false;
  doc.addEventListener('dragstart', () => { inPage = true; }, true);
  doc.addEventListener('dragend', () => { inPage = false; }, true);
  // After every handler of the drop has run; a source removed during its drag sends no dragend.
  doc.addEventListener('drop', () => setTimeout(() => { inPage = false; }, 0), true);
  doc.addEventListener('pointerdown', () => { inPage = false; }, true);
  // Files never come from a drag inside the page.
  const fromOutside = (dt) => [...(dt?.types ?? [])].includes('Files') || !inPage;
  const paneOf = (node) => node?.closest?.('.ws-pane[data-pane-id]') ?? null;

  function hideHint() {
    stage.classList.remove('drag-over');
    hint?.remove();
    hint = null;
  }
  function unmark() {
    marked?.classList.remove('file-over');
    marked = null;
    hideHint();
  }
  // Marks what a drop at `node` would go to and answers that target, or null when nothing takes it.
  function mark(node) {
    const pane = paneOf(node);
    const under = pane ? deps.paneTarget(pane) : null;
    if (under) {
      if (marked !== pane) { marked?.classList.remove('file-over'); pane.classList.add('file-over'); marked = pane; }
      hideHint();
      return under;
    }
    marked?.classList.remove('file-over');
    marked = null;
    const active = deps.activeTarget();
    if (!active) { hideHint(); return null; }
    stage.classList.add('drag-over');
    if (!hint?.isConnected) {
      hint = el('div', { class: 'drag-hint', text: t('session.dropToAttach', undefined, 'Drop a file to attach') });
      stage.append(hint);
    }
    return active;
  }
  const targetAt = (node) => { const pane = paneOf(node); return (pane && deps.paneTarget(pane)) || deps.activeTarget(); };
  const flipBack = () => deps.refuse(t('session.flipToDropFile', undefined, 'Flip back to the terminal to drop a file'));

  stage.addEventListener('dragenter', (e) => {
    if (!fromOutside(e.dataTransfer)) return;
    if (!mark(e.target)) return;
    depth += 1;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  }, true);
  stage.addEventListener('dragover', (e) => {
    if (!fromOutside(e.dataTransfer)) return;
    if (!mark(e.target)) { if (e.dataTransfer) e.dataTransfer.dropEffect = 'none'; return; }
    e.preventDefault();
    e.stopPropagation();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  }, true);
  stage.addEventListener('dragleave', () => {
    if (!depth) return;
    depth -= 1;
    if (!depth) unmark();
  }, true);
  stage.addEventListener('drop', (e) => {
    if (!fromOutside(e.dataTransfer)) return;
    depth = 0;
    unmark();
    const tg = targetAt(e.target);
    if (!tg) return;
    e.preventDefault();
    e.stopPropagation();
    if (deps.showsDetail(tg)) { flipBack(); return; }
    const files = e.dataTransfer?.files;
    if (files?.length) deps.upload(files, tg);
  }, true);
  // Caught before the terminal sees it: a paste of files alone attaches them; one with text is
  // the terminal's.
  doc.addEventListener('paste', (e) => {
    if (!e.target?.closest?.('.termhost, .ws-pane[data-pane-id]')) return;
    const cd = e.clipboardData;
    if (!cd || cd.getData('text/plain') || !cd.files?.length) return;
    const tg = targetAt(e.target);
    if (!tg) return;
    e.preventDefault();
    e.stopPropagation();
    if (deps.showsDetail(tg)) { flipBack(); return; }
    deps.upload(cd.files, tg);
  }, true);
}
