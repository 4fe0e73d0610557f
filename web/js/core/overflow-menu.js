// The top bar's More menu: controls that no longer fit, then the contributed items.
import { el, icon, menu, arrangeMenu } from '../../vendor/ombrel-ui/markup.js';
import { hydrate, showMenu, hideMenu, menuOpen, tip } from '../../vendor/ombrel-ui/ui.js';
import { contributions } from './registry.js';
import { t } from './i18n.js';

function labelOf(item) {
  if (typeof item.label !== 'function') return String(item.label ?? '');
  try {
    return String(item.label() ?? '');
  } catch (err) {
    console.error('ombrel: menu label failed', err);
    return '';
  }
}

function controlLabel(c) {
  return c.dataset.menuLabel || c.getAttribute('aria-label') || c.textContent.trim() || c.title || c.id;
}

export function mountOverflowMenu({ forMoved = false } = {}) {
  const controls = document.querySelector('.topbar-controls');
  const items = () => contributions('menu-item').slice().sort((a, b) => (a.order ?? 100) - (b.order ?? 100));
  if (!controls || document.getElementById('overflow-btn') || (!items().length && !forMoved)) return { sync() {} };
  const label = t('overflow.more', undefined, 'More');
  const btn = el('button', { type: 'button', id: 'overflow-btn', class: 'btn topbar-icon', 'aria-label': label, 'aria-haspopup': 'menu' }, icon({ name: 'more', size: 15 }));
  const wrap = el('span', { class: 'overflow-wrap' }, btn);
  controls.append(wrap);
  // The kit's tooltip, not a title: it stays away while the menu is open, where the system's
  // tooltip would lie over the menu's first item.
  tip(btn, label);
  let open = null;

  function build() {
    const rows = [];
    for (const c of controls.querySelectorAll('[data-in-menu]')) {
      if (c.hidden) continue;
      rows.push({ label: controlLabel(c), onSelect: () => c.click(), data: { menuFor: c.id } });
    }
    const contributed = items();
    if (rows.length && contributed.length) rows.push({ separator: true });
    for (const it of contributed) {
      if (it.separatorBefore) rows.push({ separator: true });
      const text = labelOf(it);
      if (it.variant === 'footer') { rows.push({ note: text, data: { menuId: it.id } }); continue; }
      rows.push({ label: text, data: { menuId: it.id }, onSelect: () => {
        try { it.onSelect?.(); } catch (err) { console.error('ombrel: menu item failed', err); }
      } });
    }
    // The kit's menu, as every other menu of the page; each row then carries what it stands for.
    const arranged = arrangeMenu(rows);
    const m = menu(arranged, { id: 'overflow-menu', label });
    const lis = m.querySelector('.ov-menu__list').children;
    arranged.forEach((r, i) => {
      if (!r.data) return;
      const node = lis[i]?.querySelector('.ov-menu__item') ?? lis[i];
      if (node) Object.assign(node.dataset, r.data);
    });
    return m;
  }

  btn.addEventListener('click', () => {
    if (open && menuOpen(open)) { hideMenu(open); return; }
    open?.remove();
    open = build();
    document.body.append(open);
    hydrate(open);
    open.addEventListener('toggle', (e) => { if (e.newState === 'closed') { const o = open; setTimeout(() => { if (o !== open || !menuOpen(o)) o?.remove(); }, 0); } });
    showMenu(open, { anchor: btn });
  });

  function sync() {
    if (open && menuOpen(open)) hideMenu(open);
    const moved = controls.querySelectorAll('[data-in-menu]').length;
    const contributed = items().length > 0;
    wrap.hidden = !contributed && !moved;
    // Shown for moved controls only: the top bar's fitting measures the row
    // without it. With contributed items it shows anyway and counts as part
    // of the row.
    wrap.toggleAttribute('data-for-moved', forMoved && !contributed);
  }
  sync();
  return { sync };
}
