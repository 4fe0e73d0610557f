// Keeps the top bar in one row when it can: controls that do not fit move into the
// More menu in a fixed order and come back in reverse order as room returns.

export const LEAVE_ORDER = ['logout', 'theme-toggle', 'connections-btn', 'sound-toggle', 'bus-btn', 'settings-btn', 'seen-all', 'update-pill'];
export const TOPBAR_FITTED = 'ombrel:topbar-fitted';
const MORE_FALLBACK_PX = 40;

/**
 * The plan: items in leaving order ({id, width, gap}); menu the More button's width
 * when it is not shown yet. Gives {moved: ids, fits}.
 */
export function planTopbar({ avail, needed, items, menu = 0 }) {
  const moved = [];
  let need = needed;
  for (const it of items) {
    if (need <= avail) break;
    if (!(it.width > 0)) continue;
    if (!moved.length) need += menu;
    moved.push(it);
    need -= it.width + (it.gap ?? 0);
  }
  for (let i = moved.length - 1; i >= 0 && moved.length > 1; i--) {
    const it = moved[i];
    if (need + it.width + (it.gap ?? 0) <= avail) {
      moved.splice(i, 1);
      need += it.width + (it.gap ?? 0);
    }
  }
  return { moved: moved.map((m) => m.id), fits: need <= avail };
}

/** The row's width with the given ids moved (measure: {needed, menu, items}). */
export function rowWidth(measure, moved) {
  const set = new Set(moved);
  let w = measure.needed;
  for (const it of measure.items) if (set.has(it.id)) w -= it.width + (it.gap ?? 0);
  return w + (set.size ? measure.menu : 0);
}

const px = (v) => parseFloat(v) || 0;

function outer(node) {
  const cs = getComputedStyle(node);
  return node.getBoundingClientRect().width + px(cs.marginLeft) + px(cs.marginRight);
}

function visible(node) {
  return !node.hidden && getComputedStyle(node).display !== 'none';
}

export function measureBar(bar) {
  const cs = getComputedStyle(bar);
  const avail = bar.clientWidth - px(cs.paddingLeft) - px(cs.paddingRight) - 1;
  const gap = px(cs.columnGap);
  const kids = [...bar.children].filter(visible);
  let needed = 0;
  for (const k of kids) {
    if (k.classList.contains('topbar-left')) needed += k.firstElementChild ? outer(k.firstElementChild) : 0;
    else if (k.classList.contains('drag-spacer')) needed += px(getComputedStyle(k).minWidth);
    else needed += outer(k);
  }
  needed += Math.max(0, kids.length - 1) * gap;
  const items = [];
  for (const id of LEAVE_ORDER) {
    const c = document.getElementById(id);
    if (!c || !bar.contains(c) || !visible(c)) continue;
    items.push({ id, width: outer(c), gap: px(getComputedStyle(c.parentElement).columnGap) });
  }
  const more = document.getElementById('overflow-btn');
  const moreShown = more && visible(more) && visible(more.parentElement);
  const controls = bar.querySelector('.topbar-controls');
  const settings = document.getElementById('settings-btn');
  const menu = moreShown ? 0 : ((settings && visible(settings) ? outer(settings) : MORE_FALLBACK_PX) + (controls ? px(getComputedStyle(controls).columnGap) : 0));
  return { avail, needed, items, menu };
}

export function initTopbarFit({ onChange, bar = document.getElementById('topbar') } = {}) {
  if (!bar) return () => {};
  let last = '';
  let queued = false;

  function fit() {
    queued = false;
    for (const c of bar.querySelectorAll('[data-in-menu]')) c.removeAttribute('data-in-menu');
    const wrap = document.querySelector('.overflow-wrap[data-for-moved]');
    const wasHidden = wrap?.hidden;
    if (wrap) wrap.hidden = true;
    bar.removeAttribute('data-one-row');
    const m = measureBar(bar);
    if (wrap) wrap.hidden = wasHidden;
    const plan = planTopbar(m);
    for (const id of plan.moved) document.getElementById(id)?.setAttribute('data-in-menu', '');
    if (plan.fits) {
      bar.setAttribute('data-one-row', '');
      const edge = bar.getBoundingClientRect().right - px(getComputedStyle(bar).paddingRight);
      for (const k of bar.children) {
        if (visible(k) && k.getBoundingClientRect().right > edge + 1) { bar.removeAttribute('data-one-row'); break; }
      }
    }
    bar.dispatchEvent(new CustomEvent(TOPBAR_FITTED));
    const now = plan.moved.join(' ');
    if (now !== last) {
      last = now;
      onChange?.(plan.moved);
    }
  }
  const schedule = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(fit);
  };
  if (typeof ResizeObserver === 'function') {
    const ro = new ResizeObserver(schedule);
    ro.observe(bar);
    for (const sel of ['.logo', '.topbar-attention', '.topbar-controls']) {
      const n = bar.querySelector(sel);
      if (n) ro.observe(n);
    }
  } else {
    window.addEventListener('resize', schedule);
  }
  fit();
  return schedule;
}
