// The shell's side of the connection book: the dashboard's book handlers (save,
// rename, group, drop), the connection actions menu and the book view.
import { el, menu } from '../../vendor/ombrel-ui/markup.js';
import { hydrate, showMenu, hideMenu } from '../../vendor/ombrel-ui/ui.js';
import { t } from '../core/i18n.js';
import { parseTarget } from '../format.js';
import {
  addressOf, sections, targetKey, targetLabel, upsertTarget, editTargetAddress, removeTarget, renameScreen, removeScreen,
  addGroup, renameGroup, groupIdFromKey, groupKey,
} from '../core/sshbook.js';
import { resolveConfirm } from '../core/confirm.js';
import { checkAddress } from './requests.js';
import { FORGET_SCREEN_CONFIRM, REMOVE_TARGET_CONFIRM } from '../core/target-detail.js';

const tl = (k, p, f) => t(k, p, f);
// A fixed English failure toast, like the other address checks' toasts.
const REFUSED = 'That address cannot be saved in the book';

/** A row's key: a machine's, or its machine's key, "#" and the screen number. */
export const rowKey = (row) => (row?.machine && row?.screen ? `${targetKey(row.machine)}#${row.screen.n}` : targetKey(row ?? {}));

/**
 * What a drop on the book saves: {machine} or {error} (a toast text). what: {kind
 * "target", key} | {kind "address", address} | {kind "session", target (the
 * session's target or '')}; book: the book now.
 */
export function machineFromDrop(what, book) {
  if (what.kind === 'target') {
    const m = book.targets.find((x) => targetKey(x) === what.key);
    return m ? { machine: { host: m.host, user: m.user, port: m.port, name: m.name, screens: m.screens } } : { error: null };
  }
  const text = what.kind === 'address' ? what.address : what.target;
  if (what.kind === 'session' && !String(text ?? '').trim()) {
    return { error: t('connections.onlyRemoteSaveable', undefined, 'Only a remote (SSH) session can be saved — a local one has no address') };
  }
  if (!String(text ?? '').trim()) return { error: t('connections.typeAddressFirst', undefined, 'Type an address (user@host[:port]) before dropping it into the book') };
  const checked = checkAddress(parseTarget(text) ?? {});
  return checked.ok ? { machine: checked.machine } : { error: checked.error };
}

/**
 * ctx: store, book {get, save}, requests, dashboard(), details, selectedType(rid),
 * mayAct(), showToast(text, o).
 */
export function createBook(ctx) {
  const { book } = ctx;
  const toast = (text, tone = 'info') => ctx.showToast(text, { tone });
  let view = null;

  function onSaveTarget(text, type, editedKey) {
    const p = parseTarget(text);
    const checked = checkAddress(p ?? {});
    if (!checked.ok) {
      toast(checked.error, 'error');
      return;
    }
    const now = book.get();
    const next = editedKey ? editTargetAddress(now, editedKey, checked.machine) : upsertTarget(now, checked.machine);
    // The book keeps to its own rules for a machine; what it refuses is not saved.
    if (next === now) toast(REFUSED, 'error');
    else book.save(next);
  }

  function onRenameTarget(rid, row, name) {
    const now = book.get();
    if (row.machine && row.screen) {
      book.save(renameScreen(now, targetKey(row.machine), row.screen.n, name));
      return;
    }
    const m = now.targets.find((x) => targetKey(x) === targetKey(row));
    if (!m) return;
    const next = { ...m };
    if (name) next.name = name;
    else delete next.name;
    book.save(upsertTarget(now, next));
  }

  function onNewGroup(rid, name, parentKey) {
    const { book: next, id } = addGroup(book.get(), name, groupIdFromKey(parentKey ?? '@stored'));
    if (!id) return;
    if (book.save(next)) ctx.dashboard()?.focusNode(groupKey(next, id));
  }

  function onRenameGroup(rid, key, name) {
    const id = groupIdFromKey(key);
    if (id) book.save(renameGroup(book.get(), id, name));
  }

  function onBookDrop(what, folderKey) {
    let w = what;
    if (what.kind === 'session') {
      const s = ctx.store.session(what.rid, what.sid);
      w = { kind: 'session', target: s?.target ?? '' };
    }
    const now = book.get();
    const { machine, error } = machineFromDrop(w, now);
    if (error) toast(error, 'error');
    if (!machine) return;
    const group = groupIdFromKey(folderKey);
    const m = { ...machine };
    delete m.group;
    if (group) m.group = group;
    const isNew = !now.targets.some((x) => targetKey(x) === targetKey(m));
    const next = upsertTarget(now, m);
    if (next === now) {
      toast(REFUSED, 'error');
      return;
    }
    if (book.save(next) && isNew) {
      toast(t('connections.savedToBook', { label: targetLabel(m, tl) }, 'Saved {label} to the book'));
    }
  }

  /** The connection actions menu of a row; "Connect" only outside the book view. */
  function openTargetMenu(rid, row, trigger) {
    const inBook = !!trigger?.closest?.('.book-view');
    const isScreen = !!(row.machine && row.screen);
    const m = isScreen ? row.machine : row;
    const items = [];
    if (!inBook) items.push({ id: 'connect', label: t('connections.connect', undefined, 'Connect'), icon: 'play', onSelect: () => ctx.requests.connectTarget(rid, row, ctx.selectedType(rid)) });
    items.push({ id: 'rename', label: t('common.rename', undefined, 'Rename…'), icon: 'rename', onSelect: () => ctx.dashboard()?.startRenameTarget(rid, rowKey(row)) });
    if (isScreen) {
      items.push({
        id: 'forget', label: t('connections.forgetScreen', undefined, 'Forget screen'), icon: 'close', danger: true,
        onSelect: () => resolveConfirm(FORGET_SCREEN_CONFIRM).then((ok) => { if (ok) book.save(removeScreen(book.get(), targetKey(m), row.screen.n)); }),
      });
    } else {
      const address = addressOf(m);
      items.push({ id: 'edit', label: t('connections.editAddress', undefined, 'Edit address…'), icon: 'rename', onSelect: () => ctx.dashboard()?.startEditTarget(rid, targetKey(m), address) });
      items.push({
        id: 'remove', label: t('common.remove', undefined, 'Remove'), icon: 'close', danger: true,
        onSelect: () => resolveConfirm(REMOVE_TARGET_CONFIRM).then((ok) => { if (ok) book.save(removeTarget(book.get(), targetKey(m))); }),
      });
    }
    document.getElementById('ws-target-menu')?.remove();
    const closing = items.map((i) => ({ ...i, onSelect: () => { hide(); i.onSelect(); } }));
    const node = menu(closing, { id: 'ws-target-menu', label: t('connections.actionsMenu', undefined, 'Connection actions') });
    function hide() { hideMenu(node); node.remove(); }
    document.body.append(node);
    hydrate(node);
    showMenu(node, { anchor: trigger });
  }

  /** The book view (a passing view): its title, its note and the dashboard's book tree. */
  const bookView = {
    mount(host) {
      const tree = el('div', { class: 'book-view__tree' });
      view = el('section', { class: 'book-view' },
        el('h2', { class: 'book-view__title', text: t('connections.title', undefined, 'Connections') }),
        el('p', { class: 'book-view__note', text: t('connections.bookNote', undefined, 'Your address book of saved connections — add with “+ New”, sort them into groups, rename them here. Connect to one over in Open → Remote.') }),
        tree);
      host.append(view);
      ctx.dashboard()?.renderBook(tree);
    },
    unmount() { view = null; },
    rerender() {
      const tree = view?.querySelector('.book-view__tree');
      if (tree?.isConnected) ctx.dashboard()?.renderBook(tree);
    },
  };

  return {
    handlers: {
      sshSections: () => sections(book.get(), tl),
      targetKey: (row) => rowKey(row),
      targetLabel: (row) => targetLabel(row, tl),
      onInspectTarget: (rid, row, type) => ctx.details.inspectTarget(rid, row, type),
      onConnectTarget: (rid, row, e) => ctx.requests.connectTarget(rid, row, ctx.selectedType(rid),
        e && (e.ctrlKey || e.metaKey) ? () => {} : ctx.requests.openAndReveal(rid)),
      onNewTarget: (rid, text, type) => ctx.requests.newTargetFromForm(rid, text, type),
      onTargetMenu: (rid, row, trigger) => openTargetMenu(rid, row, trigger),
      onRenameTarget, onSaveTarget, onNewGroup, onRenameGroup, onBookDrop,
      rerenderBook: () => bookView.rerender(),
    },
    bookView, openTargetMenu,
  };
}
