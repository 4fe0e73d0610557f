// The four documents this window shares with the user's other windows through the
// hub: the views, the own session order, the runner order and the connection book.
// Each lives in local storage for the first paint and is synced over the control
// connection.
import { t } from '../core/i18n.js';
import { SyncDocs } from '../core/sync-docs.js';
import { readRunnerOrder, moveRunnerOrder } from '../core/runner-order.js';
import { readBook, sanitizeBook, emptyBook } from '../core/sshbook.js';
import { storedViews, applyHubViews } from '../core/view-state.js';
import { validWorkspaceViews } from '../core/pane-tree.js';
import { loadOwnList, saveOwnList, loadRunnerOrder, saveRunnerOrder, cleanOwnOrder } from './local-docs.js';

const BOOK_KEY = 'ombrel-sshbook';

/** The "views" document of the hub: the free views only. */
export function viewsDoc(vs) {
  return { v: 1, views: storedViews(vs).workspaces.filter((v) => v.kind === 'free') };
}

/**
 * deps: conns, vs, store, views(), dashboard(), mayAct(), showToast(text),
 * storage, now().
 */
export function createDocs(deps) {
  const storage = deps.storage ?? globalThis.localStorage;
  const now = deps.now ?? (() => Date.now());
  const sync = new SyncDocs({
    send: (msg) => deps.conns.controlConn()?.sendControlUp(msg),
    canSend: () => deps.conns.controlConn()?.isOpen() === true,
  });
  const frozen = new Set();
  let ownOrder = {};
  let runnerOrder = loadRunnerOrder(storage);
  let book = emptyBook();

  function loadBook() {
    try {
      const text = storage?.getItem(BOOK_KEY);
      if (!text) return;
      const r = readBook(JSON.parse(text));
      if (r.status === 'newer') frozen.add('sshbook');
      book = r.book;
    } catch {
      book = emptyBook();
    }
  }

  const wireOf = {
    views: () => JSON.stringify(viewsDoc(deps.vs)),
    ownlist: () => JSON.stringify({ v: 1, order: cleanOwnOrder(ownOrder) }),
    runnerorder: () => JSON.stringify(runnerOrder),
    sshbook: () => JSON.stringify(book),
  };

  function push(name) {
    if (frozen.has(name)) return false;
    return sync.push(name, wireOf[name]());
  }

  function start() {
    ownOrder = loadOwnList(storage);
    deps.store.setRunnerOrder(runnerOrder.order);
    loadBook();
    return ownOrder;
  }

  // Taking a good document: the window's copy, with pushes suppressed.
  const take = {
    views(doc) {
      if (!validWorkspaceViews(Array.isArray(doc?.views) ? doc.views : null) || doc.v !== 1) return false;
      let ok = false;
      sync.suppressed(() => {
        ok = applyHubViews(deps.vs, doc);
        if (ok) deps.views()?.renderWorkspaces();
      });
      return ok;
    },
    ownlist(doc) {
      if (!doc || doc.v !== 1) return false;
      ownOrder = cleanOwnOrder(doc.order);
      deps.dashboard()?.setOwnOrder(ownOrder);
      return true;
    },
    runnerorder(doc) {
      const r = readRunnerOrder(doc);
      if (!r) return false;
      runnerOrder = r;
      saveRunnerOrder(runnerOrder, storage);
      deps.store.setRunnerOrder(runnerOrder.order);
      return true;
    },
  };

  function freezeOrHeal(name, version, parsed, didParse) {
    if (didParse && parsed && typeof parsed === 'object' && typeof parsed.v === 'number' && parsed.v > 1) {
      console.warn(`ombrel: ${name} document is from a newer build (v${parsed.v}) — this window will not write it`);
      deps.showToast(t('common.syncFrozenNewer', undefined, 'These settings were saved by a newer Ombrel — this window is reading them only, and its changes are not being saved.'));
      frozen.add(name);
      return;
    }
    console.warn(`ombrel: ${name} document at v${version} is unreadable — replacing it with this window's state`);
    sync.markSeed(name, version);
    push(name);
  }

  function onWorkspace(name, version, body) {
    const kind = sync.classify(name, version, body);
    if (kind === 'stale') return;
    if (kind === 'echo') {
      if (sync.takeEcho(name, version, body)) push(name);
      return;
    }
    if (kind === 'seed') {
      sync.markSeed(name, version);
      if (name !== 'runnerorder' || runnerOrder.order.length) push(name);
      return;
    }
    let parsed;
    let didParse = true;
    try {
      parsed = JSON.parse(body);
    } catch {
      didParse = false;
    }
    if (name === 'sshbook') {
      if (!didParse) return;
      const r = readBook(parsed);
      if (r.status === 'newer') {
        frozen.add('sshbook');
        book = emptyBook();
        deps.onBookChange?.();
        return;
      }
      if (r.status === 'unreadable') {
        sync.markVersion(name, version);
        return;
      }
      frozen.delete('sshbook');
      sync.suppressed(() => {
        book = r.book;
        try { storage?.setItem(BOOK_KEY, JSON.stringify(book)); } catch { /* this page only */ }
      });
      sync.markApplied(name, version, wireOf.sshbook());
      deps.onBookChange?.();
      return;
    }
    if (didParse && take[name]?.(parsed)) {
      frozen.delete(name);
      sync.markApplied(name, version, wireOf[name]());
      return;
    }
    freezeOrHeal(name, version, parsed, didParse);
  }

  return {
    sync, start,
    onWorkspace,
    onControlOpen() {
      for (const name of sync.takeHeld()) push(name);
    },
    onControlClose() {
      sync.clear();
      frozen.delete('views');
      frozen.delete('ownlist');
      frozen.delete('runnerorder');
    },
    onViewsSaved: () => push('views'),
    onOwnOrderChange(order) {
      ownOrder = cleanOwnOrder(order);
      saveOwnList(ownOrder, storage);
      push('ownlist');
    },
    onRunnerOrderChange(shown) {
      if (!deps.mayAct()) return;
      runnerOrder = moveRunnerOrder(runnerOrder, shown, now());
      deps.store.setRunnerOrder(runnerOrder.order);
      if (frozen.has('runnerorder')) return;
      saveRunnerOrder(runnerOrder, storage);
      push('runnerorder');
    },
    book: () => book,
    bookFrozen: () => frozen.has('sshbook'),
    saveBook(next) {
      if (frozen.has('sshbook')) {
        deps.showToast(t('connections.frozenByNewer', undefined, 'SSH targets were written by a newer Ombrel — not changing them here'));
        return false;
      }
      book = sanitizeBook(next);
      try { storage?.setItem(BOOK_KEY, JSON.stringify(book)); } catch { /* this page only */ }
      push('sshbook');
      deps.onBookChange?.();
      return true;
    },
    runnerOrder: () => runnerOrder,
  };
}
