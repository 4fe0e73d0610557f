// The passing views: settings, the connection book and the message bus. They open
// beside the direct view only when asked for, exist at most once and are never
// stored. This module opens and closes them from the top bar and mounts their
// pages into the stage.
import { viewCard } from '../../vendor/ombrel-ui/markup.js';
import { t } from '../core/i18n.js';

const PASSING = {
  settings: () => ({ id: 'settings', name: t('nav.settings', undefined, 'Settings'), kind: 'settings', color: 'var(--view-settings)' }),
  book: () => ({ id: 'book', name: t('connections.title', undefined, 'Connections'), kind: 'book', color: 'var(--view-settings)' }),
  bus: () => ({ id: 'bus', name: t('bus.title', undefined, 'Host'), kind: 'bus', color: 'var(--view-settings)' }),
};

/**
 * ctx: vs, views() (the views module), stage, hydrate, dashboard(),
 * settings (the settings shell), book ({mount(host), unmount()} or null),
 * bus ({render(stage, card, mounted), unmount()} or null).
 */
export function createPassing(ctx) {
  const { vs, stage } = ctx;
  let nextItem = null;
  let mountedKind = null;
  let card = null;

  const indexOf = (kind) => vs.workspaces.findIndex((v) => v.kind === kind);
  const activeKind = () => vs.workspaces[vs.activeWs]?.kind ?? null;

  function open(kind) {
    let i = indexOf(kind);
    if (i < 0) {
      const active = vs.workspaces[vs.activeWs];
      vs.workspaces.splice(1, 0, PASSING[kind]());
      const at = vs.workspaces.indexOf(active);
      vs.activeWs = at < 0 ? 0 : at;
      i = 1;
    }
    if (i === vs.activeWs && mountedKind === kind) return;
    ctx.views().switchView(i);
  }

  function close(kind) {
    const i = indexOf(kind);
    if (i > 0) ctx.views().removeView(vs.workspaces[i].id);
  }

  function toggle(kind) {
    if (activeKind() === kind) close(kind);
    else open(kind);
  }

  function flush() {
    disposeDirect();
    stage.className = 'ov-view-panel ws-stage ws-stage-flush';
    stage.classList.remove('runner-offline');
    delete stage.dataset.offlineReason;
    stage.replaceChildren();
    card = viewCard();
    card.classList.add('ws-viewcard');
    stage.append(card);
    return card;
  }

  function disposeDirect() {
    const d = ctx.views().direct;
    d.term?.dispose();
    d.term = null;
    d.current = null;
    d.pane = null;
    d.host = null;
  }

  /** The views module's render of a passing view. */
  function render(v) {
    if (v.kind === 'bus' && mountedKind === 'bus' && card?.isConnected && ctx.bus) {
      ctx.bus.render(card, true);
      return;
    }
    if (mountedKind === v.kind && card?.isConnected) return;
    unmountKind(mountedKind);
    const host = flush();
    mountedKind = v.kind;
    if (v.kind === 'settings') {
      const item = nextItem;
      nextItem = null;
      ctx.settings.mount(host, item);
      ctx.hydrate?.(stage);
      ctx.dashboard()?.setActive(null);
    } else if (v.kind === 'book') {
      ctx.book?.mount(host);
      ctx.hydrate?.(stage);
    } else if (v.kind === 'bus') {
      ctx.bus?.render(host, false);
      ctx.hydrate?.(stage);
    }
  }

  function unmountKind(kind) {
    if (kind === 'settings') ctx.settings.unmount();
    else if (kind === 'book') ctx.book?.unmount?.();
    else if (kind === 'bus') ctx.bus?.unmount?.();
  }

  function unmount(v) {
    if (v?.kind && v.kind === mountedKind) {
      unmountKind(mountedKind);
      mountedKind = null;
      card = null;
    }
  }

  /** Opens the settings view at item (an item id), or moves an open panel there. */
  function openSettings(item) {
    if (activeKind() === 'settings' && mountedKind === 'settings') {
      if (item) ctx.settings.navigate(item);
      return;
    }
    nextItem = item ?? null;
    open('settings');
  }

  return {
    open, close, toggle, render, unmount, openSettings,
    isShown: (kind) => activeKind() === kind && mountedKind === kind,
    mounted: () => mountedKind,
  };
}
