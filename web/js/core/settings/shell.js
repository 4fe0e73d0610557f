// The settings panel: a rail of groups and items on the left, the chosen item's
// page on the right. It draws the General pages itself, one Machines group with a
// node per runner, and every group contributed to the registry list
// `settings-group`. It stores nothing: each page writes through its context.
import {
  el, settingsShell, SettingsShell, setting, panelSubh, panelMeta, panelMetaDim, badge, button,
  shortcut, runnerOrder, runnerOrderItem, typeTag, icon,
} from '../../../vendor/ombrel-ui/markup.js';
import { capability, contributions } from '../registry.js';
import { t, tn } from '../i18n.js';
import { pickSeg } from '../seg-pick.js';
import { connStatus } from './conn-status.js';
import { shortcutRows } from '../keymap.js';
import { isMac, isDesktopShell } from '../platform.js';
import { onDevModeChange } from '../devmode.js';
import { createSoundPicker } from './sound-picker.js';
import { createBusEditor } from './bus-editor.js';
import { notePlace, restorePlace, keepPlace } from '../keyboard-place.js';

export const ABOVE_MACHINES = ['hub'];

/** The contributed groups drawn above Machines and the others, each in their order. */
export function partitionAroundMachines(groups) {
  const above = [];
  const below = [];
  for (const g of groups ?? []) (ABOVE_MACHINES.includes(g?.id) ? above : below).push(g);
  return { above, below };
}

const PAGES = [':types', ':paths', ':bus'];

/**
 * What a navigation id names: {kind: 'runner', rid, page} for `runner:` ids (the
 * runner id may itself hold ":"), {kind: 'machines'}, or {kind: 'static', id}.
 */
export function parseItemId(id) {
  const s = String(id ?? '');
  if (s === 'machines') return { kind: 'machines' };
  if (!s.startsWith('runner:')) return { kind: 'static', id: s };
  const rest = s.slice('runner:'.length);
  for (const p of PAGES) {
    if (rest.endsWith(p) && rest.length > p.length) return { kind: 'runner', rid: rest.slice(0, -p.length), page: p.slice(1) };
  }
  return { kind: 'runner', rid: rest, page: 'overview' };
}

export const runnerItemId = (rid, page = 'overview') => (page === 'overview' ? `runner:${rid}` : `runner:${rid}:${page}`);

/** A runner's shown name: label, name, id, else the fallback word. */
export function runnerName(r) {
  return (r?.label || r?.name || r?.id) || t('machine.fallbackName', undefined, 'machine');
}

const normPath = (p) => String(p ?? '').replace(/\\/g, '/').replace(/\/+$/, '');
/** Whether the default folder equals or lies under root. */
export function isDefaultRoot(root, defaultCwd) {
  const r = normPath(root);
  const d = normPath(defaultCwd);
  if (!d) return false;
  return d === r || d.startsWith(`${r}/`) || (r === '' && d.startsWith('/'));
}

export function createSettingsShell(ctx) {
  const mayAct = () => (typeof ctx.mayAct === 'function' ? !!ctx.mayAct() : true);
  let host = null;
  let frame = null;
  let panel = null;
  let current = null;
  let openMachine = null;
  let railShape = null;
  let storeWatch = null;
  let busWatch = null;
  let leave = null;
  let attentionUnsub = null;
  let devUnsub = null;
  let appearanceOff = null;
  let busSig = '';
  let editor = null;
  let busEditor = null;
  let drawnItem = null;

  const mk = (tag, cls, text) => {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  };
  const stub = (elm, title, desc) => {
    elm.append(mk('h3', 'set-title', title), mk('p', 'set-desc', desc),
      badge({ tone: 'plain', text: t('settings.plannedSketchOnly', undefined, 'planned — sketch only') }));
  };

  // ---- groups --------------------------------------------------------------------------------

  function generalGroup() {
    return {
      id: 'general',
      label: t('settings.nav.general', undefined, 'General'),
      items: [
        { id: 'appearance', label: t('settings.appearance.heading', undefined, 'Appearance'), render: drawAppearance },
        { id: 'terminal', label: t('settings.terminal.heading', undefined, 'Terminal'), render: drawTerminal },
        { id: 'shortcuts', label: t('settings.shortcuts.heading', undefined, 'Keyboard shortcuts'), render: drawShortcuts },
        { id: 'attention', label: t('settings.attention.heading', undefined, 'Attention'), render: drawAttention },
        { id: 'notifications', label: t('settings.notifications.heading', undefined, 'Notifications'), render: drawNotifications },
        { id: 'layout', label: t('settings.layout.navLabel', undefined, 'Layout'), render: (p) => stub(p, t('settings.layout.title', undefined, 'Layout defaults'), t('settings.layout.desc', undefined, 'Default view, Active ordering, and where a new session lands.')) },
      ],
    };
  }

  function groups() {
    const shown = [generalGroup()];
    for (const g of contributions('settings-group')) {
      try {
        if (!g || (typeof g.when === 'function' && !g.when())) continue;
      } catch (err) {
        console.error('ombrel: settings group check failed', g?.id, err);
        continue;
      }
      shown.push(g);
    }
    return shown;
  }

  function staticItems() {
    const out = [];
    const add = (it) => { out.push(it); for (const c of it.children ?? []) add(c); };
    for (const g of groups()) for (const it of g.items ?? []) add(it);
    return out;
  }
  const defaultItem = () => staticItems()[0]?.id ?? 'appearance';
  const findStatic = (id) => staticItems().find((it) => it.id === id) ?? null;

  const runners = () => (typeof ctx.store?.orderedRunners === 'function' ? ctx.store.orderedRunners() : [...(ctx.store?.runners?.values() ?? [])]);
  const hasBus = (r) => {
    try {
      if (ctx.busState?.(r.id)) return true;
    } catch { /* no bus state */ }
    return !!r.settings?.bus;
  };

  // ---- the rail ------------------------------------------------------------------------------

  function machineNode(r, label) {
    const children = [
      { id: runnerItemId(r.id, 'types'), label: t('settings.machine.typesNavLabel', undefined, 'Terminal types') },
      { id: runnerItemId(r.id, 'paths'), label: t('settings.machine.pathsNavLabel', undefined, 'Paths') },
    ];
    if (hasBus(r)) children.push({ id: runnerItemId(r.id, 'bus'), label: t('settings.machine.busNavLabel', undefined, 'Bus') });
    return { id: runnerItemId(r.id), label, children };
  }

  function machineGroup() {
    const rs = runners();
    const children = [];
    if (rs.length === 1) children.push(machineNode(rs[0], t('machine.thisMachine', undefined, 'This machine')));
    else if (rs.length > 1) {
      children.push({ id: 'machines', label: t('settings.machine.allMachines', undefined, 'All machines') });
      const open = rs.find((r) => r.id === openMachine);
      if (open) children.push(machineNode(open, runnerName(open)));
    }
    return { group: true, id: 'machines-group', label: t('settings.machine.heading', undefined, 'Machines'), children };
  }

  const navGroup = (g) => ({ group: true, id: g.id, label: g.label, children: (g.items ?? []).map(function conv(it) { return { id: it.id, label: it.label, icon: it.icon, children: (it.children ?? []).map(conv) }; }) });

  function navTree() {
    const gs = groups();
    const { above, below } = partitionAroundMachines(gs.slice(1));
    return [navGroup(gs[0]), ...above.map(navGroup), machineGroup(), ...below.map(navGroup)];
  }

  function buildRail() {
    if (!host) return;
    const nav = navTree();
    railShape = JSON.stringify(nav);
    const old = frame;
    frame = settingsShell({ nav, current, label: t('settings.title', undefined, 'Settings'), autocollapse: true, onNavigate: (id) => navigate(id) });
    const newPanel = frame.querySelector('.ov-settingsshell__panel');
    keepPlace(() => {
      if (panel) newPanel.replaceChildren(...panel.childNodes);
      panel = newPanel;
      if (old) old.replaceWith(frame);
      else host.replaceChildren(frame);
      ctx.hydrate?.(frame);
    });
  }

  function markRail() {
    if (frame) SettingsShell.update(frame, { current });
  }

  function busSignature() {
    return JSON.stringify(runners().map((r) => [r.id, hasBus(r)]));
  }

  // ---- drawing -------------------------------------------------------------------------------

  function endPage() {
    if (storeWatch) {
      ctx.store?.removeEventListener?.('change', storeWatch);
      storeWatch = null;
    }
    busWatch = null;
    const fn = leave;
    leave = null;
    if (fn) {
      try { fn(); } catch (err) { console.error('ombrel: settings page leave failed', err); }
    }
  }

  function setWatch(fn) {
    if (storeWatch) ctx.store?.removeEventListener?.('change', storeWatch);
    storeWatch = fn;
    if (fn) ctx.store?.addEventListener?.('change', fn);
  }
  const clearWatch = () => setWatch(null);

  function focusedSeg() {
    const g = document.activeElement?.closest?.('[role="radiogroup"]');
    if (!g || !panel?.contains(g)) return null;
    const label = g.getAttribute('aria-label') ?? '';
    const same = [...panel.querySelectorAll('[role="radiogroup"]')].filter((x) => (x.getAttribute('aria-label') ?? '') === label);
    return { label, rank: same.indexOf(g) };
  }

  function sectionCtx(item) {
    return {
      mk,
      stub,
      canTakeOver: runners().some((r) => (r.commands ?? []).some((c) => c?.grabbable)),
      rerender: () => { if (current === item && host) drawPage(); },
      onLeave: (fn) => {
        const before = leave;
        leave = () => { before?.(); fn(); };
      },
    };
  }

  function drawPage() {
    if (!host) return;
    const keep = drawnItem === current ? focusedSeg() : null;
    // The same page drawn again (a switch flipped, a store change) keeps the keyboard on the same control.
    const place = drawnItem === current ? notePlace() : null;
    endPage();
    if (!panel) {
      panel = el('div', { class: 'ov-settingsshell__panel', role: 'tabpanel' });
    }
    panel.replaceChildren();
    const page = el('div', { class: 'set-page', data: { item: current } });
    panel.append(page);
    const what = parseItemId(current);
    if (what.kind === 'runner') drawRunner(page, what);
    else if (what.kind === 'machines') drawMachines(page);
    else {
      const it = findStatic(what.id);
      if (it) {
        try { it.render?.(page, sectionCtx(current)); } catch (err) { console.error('ombrel: settings page failed', it.id, err); }
      }
    }
    drawnItem = current;
    ctx.hydrate?.(panel);
    if (restorePlace(place)) return;
    if (keep) {
      const same = [...panel.querySelectorAll('[role="radiogroup"]')].filter((x) => (x.getAttribute('aria-label') ?? '') === keep.label);
      const g = same[keep.rank];
      (g?.querySelector('[aria-checked="true"]') ?? g?.querySelector('[role="radio"]'))?.focus();
    }
  }

  const sessionsCount = (n) => tn('settings.machine.sessionsCount', n, undefined, { one: '{count} session', other: '{count} sessions' });

  function identityCard(r, several) {
    const title = several ? runnerName(r) : t('machine.thisMachine', undefined, 'This machine');
    const head = el('div', { class: 'set-idcard__head' });
    if (several) head.append(button({ label: t('settings.machine.backButton', undefined, '‹ Machines'), variant: 'ghost', size: 'sm', onClick: () => navigate('machines') }));
    head.append(el('h3', { class: 'set-title', text: title }), connStatus(r.status));
    const meta = el('div', { class: 'set-idcard__meta' });
    if (r.addr) meta.append(el('span', { class: 'mono', text: r.addr }));
    meta.append(el('span', { text: 'id ' }), el('span', { class: 'mono', text: r.id }));
    if (r.version) meta.append(el('span', { text: ' v' }), el('span', { class: 'mono', text: r.version }));
    const n = r.sessions?.size ?? 0;
    meta.append(el('span', { class: 'set-idcard__count set-count', text: sessionsCount(n) }));
    return el('div', { class: 'set-idcard', data: { rid: r.id } }, head, meta);
  }

  function readonlyTypes(page, r) {
    page.append(panelSubh(t('settings.runner.sessionTypesHeading', undefined, 'Session types')),
      panelMetaDim(t('settings.machine.typesDescReadonly', undefined, 'The session types this machine reports.')));
    const types = r.commands ?? [];
    if (!types.length) {
      page.append(panelMeta(t('machine.noTypesYet', undefined, 'No session types reported yet.')));
      return;
    }
    for (const c of types) {
      const tag = c.resumable === false ? t('settings.runner.oneShot', undefined, 'one-shot') : t('settings.runner.resumable', undefined, 'resumable');
      page.append(el('div', { class: 'set-row' },
        c.icon ? icon({ name: c.icon, size: 14 }) : el('span', { class: 'set-acr', text: typeTag(c.id) || '?' }),
        el('span', { class: 'set-row__name', text: c.label || c.id }),
        el('span', { class: 'mono', text: c.id ?? '' }), badge({ tone: 'plain', text: tag })));
    }
  }

  function readonlyPaths(page, r) {
    page.append(panelSubh(t('settings.runner.foldersHeading', undefined, 'Folders')),
      panelMetaDim(t('settings.machine.pathsDescReadonly', undefined, 'The folders this machine reports.')));
    const roots = r.roots ?? [];
    if (!roots.length) {
      page.append(panelMeta(t('machine.noFoldersYet', undefined, 'No folders reported yet.')));
      return;
    }
    for (const root of roots) {
      page.append(el('div', { class: 'set-row' }, icon({ name: 'folder', size: 14 }), el('span', { class: 'mono', text: root }),
        isDefaultRoot(root, r.default_cwd) ? badge({ tone: 'plain', text: t('settings.runner.defaultTag', undefined, 'default') }) : null));
    }
  }

  function ensureEditors() {
    const factory = capability('runner-editor');
    if (!editor && typeof factory === 'function') {
      editor = factory({
        mk, store: ctx.store, connFor: ctx.connFor, showToast: ctx.showToast, mayAct,
        rerender: () => { if (host && parseItemId(current).kind === 'runner') drawPage(); },
        setWatch, clearWatch, renderReadonlyTypes: readonlyTypes, renderReadonlyPaths: readonlyPaths,
      });
    }
    if (!busEditor) {
      busEditor = createBusEditor({
        mk, store: ctx.store, connFor: ctx.connFor, showToast: ctx.showToast, mayAct, busState: ctx.busState, busDenied: ctx.busDenied,
        agentConsent: ctx.agentConsent, hydrate: ctx.hydrate,
        rerender: () => { if (host && parseItemId(current).page === 'bus') drawPage(); },
        setWatch, clearWatch, setBusWatch: (fn) => { busWatch = fn; },
      });
    }
  }

  function drawRunner(page, { rid, page: which }) {
    const r = ctx.store?.runners?.get(rid);
    const several = runners().length > 1;
    if (!r) {
      queueMicrotask(() => navigate(several ? 'machines' : defaultItem()));
      return;
    }
    const card = identityCard(r, several);
    page.append(card);
    ensureEditors();
    if (which === 'bus') {
      if (busEditor) busEditor.render(page, r);
      return;
    }
    if (editor) {
      if (which === 'types') editor.renderTypes(page, r);
      else if (which === 'paths') editor.renderPaths(page, r);
      else editor.renderOverview(page, r, card);
      return;
    }
    if (which === 'types') readonlyTypes(page, r);
    else if (which === 'paths') readonlyPaths(page, r);
    else page.append(panelMeta(t('settings.machine.readOnlyOverview', undefined, 'This machine does not let settings be changed from here.')));
  }

  function drawMachines(page) {
    const rs = runners();
    if (rs.length === 1) {
      drawRunner(page, { rid: rs[0].id, page: 'overview' });
      return;
    }
    page.append(el('h3', { class: 'set-title', text: t('settings.machine.heading', undefined, 'Machines') }));
    if (!rs.length) {
      page.append(panelMeta(t('settings.machine.noneConnectedYet', undefined, 'No machines connected yet.')));
      return;
    }
    page.append(panelMetaDim(t('settings.machine.listDesc', undefined, 'Machines connected to this client. Open one to see its session types and folders.')));
    const items = rs.map((r) => runnerOrderItem(el('button', { type: 'button', class: 'set-machine', data: { rid: r.id }, onClick: () => navigate(runnerItemId(r.id)) },
      el('span', { class: 'set-machine__name', text: runnerName(r) }), connStatus(r.status),
      r.addr ? el('span', { class: 'set-machine__addr mono', text: r.addr }) : null,
      el('span', { class: 'set-machine__count set-count', text: sessionsCount(r.sessions?.size ?? 0) }),
      el('span', { class: 'set-machine__go', 'aria-hidden': 'true', text: '›' })), { id: r.id, name: runnerName(r) }));
    const canOrder = typeof ctx.onRunnerOrderChange === 'function' && mayAct();
    const list = runnerOrder(items, { off: !canOrder });
    list.classList.add('set-machines');
    let drawn = JSON.stringify(ctx.store?.runnerOrder ?? []);
    list.addEventListener('ov:runnerorder', (e) => {
      const ids = e.detail?.order ?? e.detail?.ids;
      if (!Array.isArray(ids)) return;
      drawn = JSON.stringify(ids);
      ctx.onRunnerOrderChange?.(ids);
    });
    page.append(list);
    setWatch(() => {
      if (JSON.stringify(ctx.store?.runnerOrder ?? []) !== drawn) drawPage();
    });
  }

  // ---- General pages -------------------------------------------------------------------------

  const segRow = (label, value, options, onPick) => setting({ label, control: pickSeg({ label, value, options, onPick }) });

  function drawAppearance(page, sc) {
    page.append(el('h3', { class: 'set-title', text: t('settings.appearance.heading', undefined, 'Appearance') }),
      el('p', { class: 'set-desc', text: t('settings.appearance.desc', undefined, 'This client\'s appearance — saved locally in your browser.') }));
    const root = document.documentElement.dataset;
    page.append(
      segRow(t('settings.appearance.theme', undefined, 'Theme'), root.theme || 'dark', [
        { value: 'dark', label: t('settings.appearance.themeDark', undefined, 'Dark') },
        { value: 'light', label: t('settings.appearance.themeLight', undefined, 'Light') },
      ], (v) => ctx.setTheme?.(v)),
      segRow(t('settings.appearance.skin', undefined, 'Skin'), root.skin || 'default',
        (ctx.skins ?? []).map((s) => ({ value: s.id, label: typeof s.label === 'function' ? s.label() : s.label })), (v) => ctx.setSkin?.(v)),
      segRow(t('settings.appearance.density', undefined, 'Density'), root.density || 'normal',
        (ctx.densities ?? []).map((s) => ({ value: s.id, label: typeof s.label === 'function' ? s.label() : s.label })), (v) => ctx.setDensity?.(v)),
      segRow(t('settings.appearance.terminalTheme', undefined, 'Terminal theme'), ctx.getTerminalTheme?.() ?? 'dark', [
        { value: 'dark', label: t('settings.appearance.termAlwaysDark', undefined, 'Always dark') },
        { value: 'app', label: t('settings.appearance.termMatchApp', undefined, 'Match app') },
        { value: 'light', label: t('settings.appearance.termAlwaysLight', undefined, 'Always light') },
      ], (v) => ctx.setTerminalTheme?.(v)),
    );
    const again = () => sc.rerender();
    const names = ['ombrel-theme-change', 'ombrel-skin-change', 'ombrel-density-change'];
    for (const n of names) document.addEventListener(n, again);
    const off = () => { for (const n of names) document.removeEventListener(n, again); appearanceOff = null; };
    appearanceOff = off;
    sc.onLeave(off);
  }

  function drawTerminal(page) {
    page.append(el('h3', { class: 'set-title', text: t('settings.terminal.heading', undefined, 'Terminal') }),
      el('p', { class: 'set-desc', text: t('settings.terminal.desc', undefined, 'How keys behave inside a session. Saved locally in your browser.') }),
      segRow(t('settings.terminal.ctrlCCopy', undefined, 'Ctrl+C in agents'), ctx.getCtrlCCopy?.() ? 'copy' : 'native', [
        { value: 'copy', label: t('settings.terminal.ctrlCCopyOn', undefined, 'Copy selection') },
        { value: 'native', label: t('settings.terminal.ctrlCCopyOff', undefined, 'Native') },
      ], (v) => ctx.setCtrlCCopy?.(v === 'copy')),
      panelMetaDim(t('settings.terminal.ctrlCCopyNote', undefined, '')));
  }

  function drawShortcuts(page) {
    const desktop = isDesktopShell();
    const mac = isMac();
    page.append(el('h3', { class: 'set-title', text: t('settings.shortcuts.heading', undefined, 'Keyboard shortcuts') }),
      el('p', { class: 'set-desc', text: t('settings.shortcuts.desc', undefined, '') }));
    if (!desktop) page.append(panelMetaDim(t('settings.shortcuts.browserNote', undefined, '')));
    const keyNames = {};
    for (const k of ['ctrl', 'alt', 'option', 'shift', 'command', 'win', 'left', 'right', 'up', 'down', 'pageUp', 'pageDown', 'to']) keyNames[k] = t(`settings.shortcuts.keys.${k}`, undefined, k);
    for (const row of shortcutRows(mac)) {
      const chords = row.chords.map((c) => shortcut({
        text: c.text, mac, muted: !desktop && c.browser, mutedLabel: t('settings.shortcuts.desktopOnly', undefined, 'Desktop app only'), labels: keyNames,
      }));
      page.append(setting({ label: t(`keymap.action.${row.id}`, undefined, row.id), control: el('span', { class: 'set-chords' }, chords) }));
    }
  }

  function drawAttention(page, sc) {
    page.append(el('h3', { class: 'set-title', text: t('settings.attention.heading', undefined, 'Attention') }));
    const slot = capability('attention-style');
    if (!slot) {
      stub(page, t('settings.attention.stubTitle', undefined, 'Not available here'), t('settings.attention.stubDesc', undefined, 'These settings exist only in the desktop app.'));
      return;
    }
    page.append(el('p', { class: 'set-desc', text: t('settings.attention.desc', undefined, 'How this machine\'s Dock/taskbar nudges you when a session starts waiting. Saved on this machine.') }));
    const axes = Array.isArray(slot.axes) && slot.axes.length ? slot.axes : ['badge', 'bounce'];
    if (axes.includes('badge')) page.append(panelMetaDim(t('settings.attention.dockNote', undefined, '')));
    const rows = el('div', { class: 'set-attention' });
    page.append(rows);
    const onOff = [{ value: 'on', label: t('common.on', undefined, 'On') }, { value: 'off', label: t('common.off', undefined, 'Off') }];
    const load = () => {
      Promise.resolve().then(() => slot.get()).then((prefs) => {
        const st = { notify: prefs?.notify !== false, badge: prefs?.badge === true, bounce: ['once', 'persistent', 'off'].includes(prefs?.bounce) ? prefs.bounce : 'once' };
        const save = () => Promise.resolve().then(() => slot.set({ ...st }))
          .then(() => ctx.showToast?.(t('settings.attention.savedToast', undefined, 'Attention settings saved')),
            () => ctx.showToast?.(t('settings.attention.saveFailedToast', undefined, 'Could not save attention settings')));
        // The desktop announces every change it saves, this page's own too: the rows drawn
        // again keep the keyboard on the choice the user is arrowing through.
        const place = notePlace();
        rows.replaceChildren();
        if (axes.includes('notify')) rows.append(segRow(t('settings.attention.notifyLabel', undefined, 'Desktop notification'), st.notify ? 'on' : 'off', onOff, (v) => { st.notify = v === 'on'; save(); }));
        if (axes.includes('badge')) rows.append(segRow(t('attention.dockBadge', undefined, 'Count on the icon'), st.badge ? 'on' : 'off', onOff, (v) => { st.badge = v === 'on'; save(); }));
        if (axes.includes('bounce')) {
          rows.append(segRow(t('settings.attention.bounceLabel', undefined, 'Bounce on a new one'), st.bounce, [
            { value: 'once', label: t('settings.attention.bounceOnce', undefined, 'Once') },
            { value: 'persistent', label: t('settings.attention.bouncePersistent', undefined, 'Until I look') },
            { value: 'off', label: t('common.off', undefined, 'Off') },
          ], (v) => { st.bounce = v; save(); }));
        }
        ctx.hydrate?.(rows);
        restorePlace(place);
      }, () => rows.replaceChildren(panelMeta(t('settings.attention.loadFailed', undefined, 'Couldn\'t load attention settings.'))));
    };
    load();
    attentionUnsub?.();
    attentionUnsub = null;
    if (typeof slot.subscribe === 'function') {
      const un = slot.subscribe(() => { if (rows.isConnected) load(); });
      attentionUnsub = () => { Promise.resolve(un).then((f) => { if (typeof f === 'function') f(); }).catch(() => {}); };
    }
    sc.onLeave(() => { attentionUnsub?.(); attentionUnsub = null; });
  }

  function drawNotifications(page, sc) {
    page.append(el('h3', { class: 'set-title', text: t('settings.notifications.heading', undefined, 'Notifications') }),
      el('p', { class: 'set-desc', text: t('settings.notifications.desc', undefined, '') }),
      createSoundPicker({
        value: ctx.getNotifSound?.() ?? '',
        hydrate: ctx.hydrate,
        onSelect: (id) => {
          ctx.setNotifSound?.(id);
          ctx.showToast?.(t('settings.notifications.savedToast', undefined, 'Default notification sound saved'));
        },
      }));
    if (typeof ctx.setNotifSoundWhenActive === 'function' && typeof ctx.getNotifSoundWhenActive === 'function') {
      page.append(segRow(t('settings.notifications.whenActive', undefined, 'Sound while the app is in front'), ctx.getNotifSoundWhenActive() ? 'on' : 'off', [
        { value: 'on', label: t('settings.notifications.whenActiveOn', undefined, 'Play') },
        { value: 'off', label: t('settings.notifications.whenActiveOff', undefined, 'Stay silent') },
      ], (v) => {
        const want = v === 'on';
        Promise.resolve(ctx.setNotifSoundWhenActive(want)).then((now) => { if (typeof now === 'boolean' && now !== want) sc.rerender(); }, () => sc.rerender());
      }), panelMetaDim(t('settings.notifications.whenActiveNote', undefined, '')));
    }
  }

  // ---- following the machines -----------------------------------------------------------------

  // Which machines there are, as the rail and the machine pages are drawn from them.
  const machinesShape = () => JSON.stringify(runners().map((r) => [r.id, runnerName(r)]));
  let drawnMachines = '';

  // A machine's connection word and session count, wherever the page shows them, brought up to
  // the store in place (a redraw would lose a half-filled form or the focus).
  function patchMachineFacts() {
    for (const node of panel?.querySelectorAll('.set-idcard[data-rid], .set-machine[data-rid]') ?? []) {
      const r = ctx.store?.runners?.get(node.dataset.rid);
      if (!r) continue;
      const st = node.querySelector('.set-status');
      const fresh = connStatus(r.status);
      if (st && (st.dataset.conn !== fresh.dataset.conn || st.textContent !== fresh.textContent)) st.replaceWith(fresh);
      const count = node.querySelector('.set-count');
      const text = sessionsCount(r.sessions?.size ?? 0);
      if (count && count.textContent !== text) count.textContent = text;
    }
  }

  // The store changed: a machine that came or went rebuilds the rail and redraws the page
  // that lists machines or belongs to one that left (it then moves on); the rest is patched.
  function onStoreChange() {
    if (!host) return;
    const shape = machinesShape();
    if (shape !== drawnMachines) {
      drawnMachines = shape;
      const what = parseItemId(current);
      if (what.kind === 'machines' || what.kind === 'runner') drawPage();
      if (railShape !== JSON.stringify(navTree())) buildRail();
    }
    patchMachineFacts();
  }

  // ---- operations ----------------------------------------------------------------------------

  function navigate(item) {
    if (!host) return;
    const what = parseItemId(item);
    let id = String(item ?? '');
    if (what.kind === 'static' && !findStatic(what.id)) id = defaultItem();
    current = id;
    const before = openMachine;
    if (what.kind === 'runner') openMachine = what.rid;
    else openMachine = null;
    drawPage();
    const severalChanged = runners().length > 1 && before !== openMachine;
    if (!frame || severalChanged || railShape !== JSON.stringify(navTree())) buildRail();
    else markRail();
  }

  function mount(target, initialItem) {
    if (host) unmount();
    host = target;
    frame = null;
    panel = null;
    const what = parseItemId(initialItem);
    if (initialItem && what.kind === 'runner') {
      current = initialItem;
      openMachine = what.rid;
    } else if (initialItem && (what.kind === 'machines' || findStatic(what.id))) {
      current = initialItem;
      openMachine = null;
    } else {
      current = defaultItem();
      openMachine = null;
    }
    busSig = busSignature();
    drawnMachines = machinesShape();
    ctx.store?.addEventListener?.('change', onStoreChange);
    drawPage();
    buildRail();
    devUnsub = onDevModeChange(() => {
      if (!host) return;
      const w = parseItemId(current);
      if (w.kind === 'static' && !findStatic(w.id)) current = defaultItem();
      buildRail();
      drawPage();
    });
  }

  function unmount() {
    ctx.store?.removeEventListener?.('change', onStoreChange);
    endPage();
    attentionUnsub?.();
    attentionUnsub = null;
    devUnsub?.();
    devUnsub = null;
    appearanceOff?.();
    busWatch = null;
    editor = null;
    busEditor = null;
    host?.replaceChildren();
    host = null;
    frame = null;
    panel = null;
    drawnItem = null;
  }

  function busChanged() {
    if (!host) return;
    try { busWatch?.(); } catch (err) { console.error('ombrel: bus watch failed', err); }
    const sig = busSignature();
    if (sig !== busSig) {
      busSig = sig;
      buildRail();
    }
  }

  function accessChanged() {
    if (host) drawPage();
  }

  return {
    mount, unmount, navigate, busChanged, accessChanged,
    current: () => current,
    isMounted: () => !!host,
  };
}
