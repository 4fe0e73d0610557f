// The kit's smaller builders and the styles that carry their meaning, in Chromium: the context
// gauge's blend, bar and dashes; notices with their icon and role; the view panel's tint; the
// form field, badge button, tile grid, detail parts and consent setting; the texts every
// builder takes from `labels`; and the look of each builder option.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openKit, kitUrl } from '../lib/kit-page.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function inKit(fn, arg) {
  const k = await openKit(browser);
  try {
    return await k.page.evaluate(fn, { ...arg, markupUrl: kitUrl('markup.js'), uiUrl: kitUrl('ui.js') });
  } finally { await k.context.close(); }
}

test('context gauge: blends low → mid → high with the fill; warn, stale dashes, the detail bar', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    // A colour as the bytes it paints, whatever form the style engine writes it in.
    const ctx2d = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d');
    const paint = (c) => { ctx2d.clearRect(0, 0, 1, 1); ctx2d.fillStyle = c; ctx2d.fillRect(0, 0, 1, 1); return [...ctx2d.getImageData(0, 0, 1, 1).data].join(','); };
    const colourOf = (value, within = document.body) => {
      const p = m.el('i', { style: { color: value } });
      within.append(p);
      const c = getComputedStyle(p).color;
      p.remove();
      return paint(c);
    };
    const gauge = (d) => {
      const node = m.contextFill({ text: 'x', ...d });
      stage.append(node);
      const g = node.querySelector('.ov-ctx__gauge');
      const cs = getComputedStyle(g);
      const box = g.getBoundingClientRect();
      return { tone: colourOf('var(--ov-ctx-tone)', node), bg: cs.backgroundImage, mask: cs.maskImage || cs.webkitMaskImage, w: box.width, h: box.height, colour: paint(getComputedStyle(node).color) };
    };
    return {
      f0: gauge({ fraction: 0 }), f10: gauge({ fraction: 0.1 }), f50: gauge({ fraction: 0.5 }), f79: gauge({ fraction: 0.79 }),
      warn: gauge({ fraction: 0.85 }), stale: gauge({ fraction: 0.5, stale: true }), staleWarn: gauge({ fraction: 0.9, stale: true }),
      detail: gauge({ fraction: 0.4, size: 'detail' }), detailStale: gauge({ fraction: 0.4, size: 'detail', stale: true }),
      low: colourOf('var(--ctx-low)'), mid: colourOf('var(--ctx-mid)'), warnTok: colourOf('var(--ctx-warn)'), dim: colourOf('var(--dim)'),
      at10: colourOf('color-mix(in srgb, color-mix(in srgb, var(--ctx-low), var(--ctx-mid) 20%), var(--ctx-high) 0%)'),
      at79: colourOf('color-mix(in srgb, var(--ctx-mid), var(--ctx-high) 58%)'),
    };
  });
  assert.equal(r.f0.tone, r.low);
  assert.equal(r.f50.tone, r.mid);
  assert.equal(r.f10.tone, r.at10);
  assert.equal(r.f79.tone, r.at79);
  assert.notEqual(r.f10.bg, r.f79.bg, 'the gauge at 10 % and at 79 % is drawn in different colours');
  assert.equal(r.warn.tone, r.warnTok);
  for (const s of [r.stale, r.staleWarn]) {
    assert.equal(s.tone, r.dim, 'a stale gauge is dim, warn or not');
    assert.equal(s.colour, r.dim);
    assert.match(s.mask, /repeating-conic-gradient/, 'the stale ring is cut into dashes');
  }
  assert.doesNotMatch(r.f50.mask, /repeating/);
  assert.deepEqual([r.f50.w, r.f50.h], [12, 12]);
  assert.deepEqual([r.detail.w, r.detail.h], [96, 8]);
  assert.match(r.detail.bg, /linear-gradient/);
  assert.match(r.detailStale.mask, /repeating-linear-gradient/);
  assert.doesNotMatch(r.detail.mask, /gradient/);
});

test('notices: an icon per tone, role status unless error; a title made of nodes', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const out = {};
    for (const tone of ['plain', 'accent', 'attention', 'error', 'bogus']) {
      const n = m.notice({ title: 'T', body: 'B', tone, actions: [m.button({ label: 'Go' })] });
      out[tone] = { role: n.getAttribute('role'), icon: n.querySelector('.ov-notice__icon .ov-icon')?.getAttribute('class'), hidden: n.querySelector('.ov-notice__icon').getAttribute('aria-hidden'), text: n.textContent, cls: n.className };
    }
    const clock = m.el('span', { class: 'clock', text: '0:05' });
    const n = m.notice({ title: ['Restarts in', ' ', clock] });
    out.nodes = n.querySelector('.ov-notice__title').contains(clock) && n.querySelector('.ov-notice__title').textContent;
    return out;
  });
  const want = { plain: ['status', 'info'], accent: ['status', 'refresh'], attention: ['status', 'warn'], error: ['alert', 'error'], bogus: ['status', 'info'] };
  for (const [tone, [role, icon]] of Object.entries(want)) {
    assert.equal(r[tone].role, role, tone);
    assert.match(r[tone].icon, new RegExp(`ov-icon--${icon}\\b`), tone);
    assert.equal(r[tone].hidden, 'true');
    assert.equal(r[tone].text, 'TBGo');
  }
  assert.match(r.bogus.cls, /ov-notice--plain/);
  assert.equal(r.nodes, 'Restarts in 0:05');
});

test('view panel: 18 % of its view colour over the panel, tab relation, updated in place', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const colourOf = (value) => { const p = m.el('i', { style: { backgroundColor: value } }); document.body.append(p); const c = getComputedStyle(p).backgroundColor; p.remove(); return c; };
    const p = m.viewPanel({ id: 'v2', colour: '#e05050', body: m.el('p', { text: 'in' }) });
    stage.append(p);
    const first = { id: p.id, role: p.getAttribute('role'), by: p.getAttribute('aria-labelledby'), bg: getComputedStyle(p).backgroundColor, body: p.textContent, name: p.getAttribute('data-ov-view-colour') };
    m.ViewPanel.update(p, { id: 'v3', colour: 'var(--accent)' });
    const second = { id: p.id, by: p.getAttribute('aria-labelledby'), bg: getComputedStyle(p).backgroundColor, name: p.getAttribute('data-ov-view-colour'), body: p.textContent };
    // A panel with an id of its own keeps it.
    const own = m.viewPanel({});
    own.id = 'stage-x';
    m.ViewPanel.update(own, { id: 'v4', colour: null });
    stage.append(own);
    return {
      first, second, ownId: own.id, ownBy: own.getAttribute('aria-labelledby'), ownBg: getComputedStyle(own).backgroundColor,
      want1: colourOf('color-mix(in srgb, #e05050 18%, var(--panel))'), want2: colourOf('color-mix(in srgb, var(--accent) 18%, var(--panel))'),
      card: m.viewCard({ body: m.el('b', { text: 'x' }) }).className,
    };
  });
  assert.deepEqual(r.first, { id: 'panel-v2', role: 'tabpanel', by: 'tab-v2', bg: r.want1, body: 'in', name: null });
  assert.deepEqual(r.second, { id: 'panel-v3', by: 'tab-v3', bg: r.want2, name: 'accent', body: 'in' });
  assert.deepEqual([r.ownId, r.ownBy, r.ownBg], ['stage-x', 'tab-v4', r.want2], 'no colour is the accent');
  assert.equal(r.card, 'ov-view-card');
});

test('a spinner is a 14 px ring, 22 px large; a toggle\'s switch is ov-switch and draws its state', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const size = (s) => { stage.append(s); const b = s.getBoundingClientRect(); return [b.width, b.height]; };
    const sw = (d) => { const t = m.toggle({ label: 'Sound', ...d }); stage.append(t); const n = t.querySelector('[role="switch"]'); return [n.className, getComputedStyle(n.querySelector('.ov-toggle__track')).backgroundColor]; };
    const accent = (() => { const p = m.el('i', { style: { backgroundColor: 'var(--accent)' } }); stage.append(p); return getComputedStyle(p).backgroundColor; })();
    return { plain: size(m.spinner()), large: size(m.spinner({ size: 'lg' })), px: size(m.spinner({ size: 30 })), on: sw({ checked: true }), off: sw({}), accent };
  });
  assert.deepEqual([r.plain, r.large, r.px], [[14, 14], [22, 22], [30, 30]]);
  assert.deepEqual(r.on, ['ov-switch', r.accent]);
  assert.equal(r.off[0], 'ov-switch');
  assert.notEqual(r.off[1], r.accent);
});

test('the spinning state glyph is a ring in 28 % of its state colour with a full-colour top', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const chip = m.el('span', { class: 'ov-state ov-state--working' }, m.el('span', { class: 'ov-state__glyph ov-state__glyph--spin' }));
    stage.append(chip);
    const cs = getComputedStyle(chip.firstChild);
    const colour = (v) => { const p = m.el('i', { style: { color: v } }); stage.append(p); return getComputedStyle(p).color; };
    return { top: cs.borderTopColor, side: cs.borderLeftColor, radius: cs.borderRadius, width: cs.width, working: colour('var(--working)'), ring: colour('color-mix(in srgb, var(--working) 28%, transparent)') };
  });
  assert.deepEqual([r.top, r.side, r.radius, r.width], [r.working, r.ring, '50%', '14px']);
});

test('the kit\'s blocks keep the monospace face in a page set in another face; key caps lead with the key face', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    document.body.style.fontFamily = 'serif';
    const built = [
      m.badge({ text: '3' }), m.chip({ label: 'c' }), m.field({ label: 'Name', value: 'v', hint: 'h' }), m.toggle({ label: 'Sound', showLabel: true }),
      m.empty({ title: 'Nothing', body: 'here' }), m.notice({ title: 'Note', body: 'text' }), m.table({ columns: [{ key: 'a', label: 'A' }], rows: [{ a: 'x' }] }),
      m.setting({ label: 'S', control: m.el('span', { text: 'x' }) }), m.attention({ count: 1 }), m.nav([{ label: 'x' }]), m.panelItem({ label: 'x' }),
      m.busRule({ from: { label: 'a' }, to: { label: 'b' }, action: 'allow' }), m.runnerTabs({ rid: 'r', tabs: [{ name: 'a', label: 'A' }] }),
      m.views([{ id: 'd', kind: 'direct' }]), m.wizard({ steps: ['one'], body: 'x' }),
    ];
    stage.append(...built);
    const texts = built.flatMap((b) => [b, ...b.querySelectorAll('*')]).filter((x) => [...x.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim()));
    const off = texts.filter((x) => !getComputedStyle(x).fontFamily.startsWith('"Cascadia Mono"')).map((x) => x.className || x.tagName);
    const keys = m.shortcut({ text: 'Ctrl+K' });
    stage.append(keys);
    return { count: texts.length, off, caps: [...keys.querySelectorAll('.ov-key')].map((k) => getComputedStyle(k).fontFamily.split(',')[0]) };
  });
  assert.ok(r.count > 20);
  assert.deepEqual(r.off, []);
  assert.deepEqual(r.caps, ['"Ombrel Keys"', '"Ombrel Keys"']);
});

test('the frame: a full-height column whose work area is a grid of the sidebar (300 px by default) and the main area', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const look = (app) => {
      stage.replaceChildren(app);
      const side = app.querySelector('aside');
      const main = app.querySelector('main');
      const panel = (() => { const p = m.el('i', { style: { backgroundColor: 'var(--panel)' } }); stage.append(p); return getComputedStyle(p).backgroundColor; })();
      return {
        side: side && [side.className, Math.round(side.getBoundingClientRect().width), getComputedStyle(side).backgroundColor === panel, getComputedStyle(side).overflowY],
        main: Math.round(main.getBoundingClientRect().width), mainLeft: Math.round(main.getBoundingClientRect().left - app.getBoundingClientRect().left),
        app: [getComputedStyle(app).display, getComputedStyle(app).flexDirection],
      };
    };
    stage.style.width = '1000px';
    const both = look(m.shell({ sidebar: m.el('p', { text: 'side' }), main: m.el('p', { text: 'main' }) }));
    const narrow = m.shell({ sidebar: m.el('p', { text: 'side' }), main: m.el('p', { text: 'main' }) });
    narrow.style.setProperty('--ov-sidebar-width', '200px');
    const set = look(narrow);
    const alone = look(m.shell({ main: m.el('p', { text: 'main' }) }));
    return { both, set, alone };
  });
  assert.deepEqual(r.both, { side: ['ov-sidebar', 300, true, 'auto'], main: 700, mainLeft: 300, app: ['flex', 'column'] });
  assert.deepEqual([r.set.side[1], r.set.main], [200, 800]);
  assert.deepEqual([r.alone.side, r.alone.main, r.alone.mainLeft], [null, 1000, 0]);
});

test('new builders: field, badge button, tile grid, detail parts, consent setting, row views, flashes', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const out = {};
    // field
    const typed = [];
    const f = m.field({ label: 'Name', value: 'a', hint: 'short', error: 'taken', mono: true, onInput: (v) => typed.push(v) });
    stage.append(f);
    const input = f.querySelector('.ov-field__input');
    input.value = 'ab';
    input.dispatchEvent(new Event('input'));
    const label = f.querySelector('label');
    out.field = {
      cls: f.className, tag: input.tagName, labelFor: label.htmlFor === input.id, invalid: input.getAttribute('aria-invalid'),
      described: input.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id)?.textContent), typed,
      border: getComputedStyle(input).borderTopColor === getComputedStyle(f.querySelector('.ov-field__error')).color,
    };
    const ml = m.field({ label: 'Args', multiline: true, rows: 3, inline: true, readonly: true });
    out.multi = [ml.querySelector('.ov-field__input').tagName, ml.querySelector('textarea').rows, ml.className, ml.querySelector('textarea').readOnly];
    // badge button
    const clicks = [];
    const bb = m.badgeButton({ text: '3', tone: 'waiting', label: '3 waiting', marker: m.state('waiting'), onClick: () => clicks.push(1) });
    stage.append(bb);
    bb.click();
    const text = bb.querySelector('.ov-badge__text');
    m.BadgeButton.update(bb, { text: '4', tone: 'plain', label: '4 waiting', marker: null, onClick: () => clicks.push(2) });
    bb.click();
    out.badge = { tag: bb.tagName, cls: bb.className, label: bb.getAttribute('aria-label'), text: bb.textContent, clicks, marker: bb.querySelector('.ov-badge__marker') };
    const bb2 = m.badgeButton({ text: 'x', marker: m.state('waiting') });
    out.badgeMarker = [bb2.querySelector('.ov-badge__marker > *').getAttribute('title'), bb2.querySelector('.ov-badge__marker > *').getAttribute('role')];
    const bb3 = m.badgeButton({ text: 'same' });
    const t3 = bb3.querySelector('.ov-badge__text');
    m.BadgeButton.update(bb3, { text: 'same', tone: 'accent', disabled: true });
    out.badgeKept = [bb3.querySelector('.ov-badge__text') === t3, bb3.disabled, bb3.className];
    // tile grid and tile pictures
    const items = [{ id: 'a', label: 'A', icon: 'sound' }, { id: 'b', label: 'B', image: '/x.svg' }];
    const grid = m.tileGrid({ label: 'Sounds', items, value: 'a' });
    m.TileGrid.update(grid, { value: 'b' });
    const afterB = [...grid.querySelectorAll('.ov-tile')].map((t) => [t.getAttribute('aria-checked'), t.tabIndex]);
    m.TileGrid.update(grid, { value: 'nope' });
    out.tiles = { afterB, afterNone: [...grid.querySelectorAll('.ov-tile')].map((t) => t.getAttribute('aria-checked')) };
    out.ico = [m.tileIco({ icon: 'sound' }).getAttribute('class'), m.tileIco({ image: '/x.svg' }).style.getPropertyValue('--ov-tile-mask')];
    // detail parts
    const acts = [];
    const fld = m.detailField({ label: 'Folder', value: '/tmp' });
    const buttons = m.detailActions([{ id: 'go', label: 'Go', primary: true }, { id: 'rm', label: 'Remove', danger: true }], (id) => acts.push(id));
    buttons.forEach((b) => b.click());
    out.detail = { field: [fld.className, fld.querySelector('dt').textContent, fld.querySelector('dd').textContent], buttons: buttons.map((b) => b.className), acts: [...acts] };
    const panel = m.detailPanel({ title: 'T', fields: [{ label: 'Folder', value: '/tmp' }], actions: [{ id: 'go', label: 'Go' }], onAction: (id) => acts.push(`panel:${id}`) });
    panel.querySelector('[data-action-id="go"]').click();
    out.panel = [panel.querySelector('.ov-detail__field').outerHTML === fld.outerHTML, acts.at(-1)];
    // consent setting
    const changes = [];
    const cs = m.ConsentSetting.create({ label: 'Claude Code', hint: 'the agent', sessionType: 'claude', on: false }, { onChange: (v) => changes.push(v) });
    stage.append(cs);
    const before = cs.querySelector('.ov-consentset__status').textContent;
    const sw = cs.querySelector('[role="switch"]');
    m.ConsentSetting.update(cs, { label: 'Claude Code', hint: 'the agent', sessionType: 'claude', on: true, grantedAt: '1 May', note: 'saved', labels: { given: 'Given {date}' } });
    out.consent = { before, after: cs.querySelector('.ov-consentset__status').textContent.trim(), note: cs.querySelector('.ov-consentset__note').textContent, checked: sw.getAttribute('aria-checked'), same: cs.querySelector('[role="switch"]') === sw, cls: cs.className };
    // a row's view numbers alone
    const row = m.sessionRow({ name: 'n', state: 'idle', views: [] });
    const name = row.querySelector('.ov-sess-name');
    m.updateSessionViews(row, [{ num: 2, colour: '#f00', title: 'View 2' }]);
    out.views = { nums: row.querySelector('.ov-sess-views').textContent, data: row.__ovData.views.length, nameKept: row.querySelector('.ov-sess-name') === name };
    // one-shot flashes
    const dot = m.connDot('open');
    stage.append(dot);
    m.pulseConn(dot);
    const p = m.pane({ name: 'p' });
    stage.append(p);
    m.paneFocusFlash(p);
    out.flash = [dot.className, p.classList.contains('ov-pane--flash')];
    // the constants are the builders' own texts
    const ep = m.emptyPane({ paneId: 'x', openSession: { items: [] } });
    const order = m.runnerOrder([]);
    out.consts = {
      conn: m.CONN_LABEL, connWord: m.connDot('closed').getAttribute('aria-label'),
      empty: [m.EMPTY_PANE_EN.title, m.EMPTY_PANE_EN.hint], emptyDrawn: [ep.querySelector('.ov-emptypane__intro').textContent, ep.querySelector('.ov-emptypane__hint').textContent],
      order: [m.RUNNER_ORDER_EN.up, m.RUNNER_ORDER_EN.moved], orderDrawn: [order.dataset.ovOrderUp, order.dataset.ovOrderMoved],
      frozen: Object.isFrozen(m.CONN_LABEL) && Object.isFrozen(m.EMPTY_PANE_EN) && Object.isFrozen(m.RUNNER_ORDER_EN),
      rows: m.rowLabels({ connect: 'Připojit' }),
    };
    return out;
  });
  assert.deepEqual(r.field, { cls: 'ov-field ov-field--invalid ov-field--mono', tag: 'INPUT', labelFor: true, invalid: 'true', described: ['short', 'taken'], typed: ['ab'], border: true });
  assert.deepEqual(r.multi, ['TEXTAREA', 3, 'ov-field ov-field--inline', true]);
  assert.deepEqual(r.badge, { tag: 'BUTTON', cls: 'ov-badge ov-badge--button ov-badge--plain', label: '4 waiting', text: '4', clicks: [1, 2], marker: null });
  assert.deepEqual(r.badgeMarker, [null, null]);
  assert.deepEqual(r.badgeKept, [true, true, 'ov-badge ov-badge--button ov-badge--accent']);
  assert.deepEqual(r.tiles, { afterB: [['false', -1], ['true', 0]], afterNone: ['true', 'false'] });
  assert.match(r.ico[0], /ov-icon--sound/);
  assert.match(r.ico[1], /^url\("http:\/\/ombrel\.test\/x\.svg"\)$/);
  assert.deepEqual(r.detail, { field: ['ov-detail__field', 'Folder', '/tmp'], buttons: r.detail.buttons, acts: ['go', 'rm'] });
  assert.match(r.detail.buttons[0], /ov-btn--primary/);
  assert.match(r.detail.buttons[1], /ov-btn--danger/);
  assert.deepEqual(r.panel, [true, 'panel:go']);
  assert.deepEqual(r.consent, { before: 'Not connected', after: 'Given 1 May', note: 'saved', checked: 'true', same: true, cls: 'ov-setting ov-consentset' });
  assert.deepEqual(r.views, { nums: '2', data: 1, nameKept: true });
  assert.match(r.flash[0], /ov-conn--pulse/);
  assert.equal(r.flash[1], true);
  assert.deepEqual(r.consts.conn, { open: 'connected', connecting: 'connecting', closed: 'not reachable', unknown: 'connection unknown' });
  assert.equal(r.consts.connWord, 'not reachable');
  assert.deepEqual(r.consts.emptyDrawn, r.consts.empty);
  assert.deepEqual(r.consts.orderDrawn, r.consts.order);
  assert.equal(r.consts.frozen, true);
  assert.deepEqual(r.consts.rows, { rename: 'Rename', connect: 'Připojit', start: 'Start', change: 'change', address: 'address', calm: 'working' });
});

test('builders take their words from labels: rows, bus requests, refusals, consent, composer, settings rail', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const out = {};
    const resume = m.resumeRow({ name: 'web', go: true, labels: { connect: 'Připojit' } });
    out.go = resume.querySelector('.ov-sess-newgo').getAttribute('aria-label');
    const row = m.sessionRow({ name: 'web', state: 'working', labels: { rename: 'Přejmenovat', calm: 'pracuje' } });
    out.rename = row.querySelector('.ov-sess-name').getAttribute('aria-label');
    out.rowName = row.getAttribute('aria-label');
    m.SessionRow.update(row, { ...row.__ovData, labels: { rename: 'Umbenennen', calm: 'arbeitet' } });
    out.renamed = [row.querySelector('.ov-sess-name').getAttribute('aria-label'), row.getAttribute('aria-label')];
    const start = m.newSessionRow({ type: 'bash', value: '/tmp', labels: { start: 'Spustit' } });
    out.start = start.querySelector('.ov-sess-newgo').getAttribute('aria-label');
    out.req = m.busRequest({ fromName: 'a', toName: 'b', labels: { wants: 'chce psát' } }).querySelector('.ov-busreq__who').textContent;
    out.ask = [...m.busAsk({ agentName: 'a', labels: { allow: 'Povolit', deny: 'Zakázat' } }).querySelectorAll('button')].map((b) => b.textContent);
    const join = m.busJoinRequest({ runnerLabel: 'r1', host: 'h', platform: 'linux', code: '12', labels: { runner: 'Stroj {name}', on: 'na', join: 'se chce připojit', code: 'kód', linux: 'Linux!' } });
    out.join = [join.querySelector('.ov-busreq__who').textContent, join.querySelector('.ov-busreq__platform').textContent, join.querySelector('.ov-busreq__codeword').textContent, [...join.querySelectorAll('button')].map((b) => b.textContent)];
    out.joinEn = m.busJoinRequest({ runnerLabel: 'r1', host: 'h', platform: 'macos' }).querySelector('.ov-busreq__who').textContent;
    const denied = m.busDeniedRow({ direction: 'outbound', count: 3, labels: { outbound: 'ven', refused: 'odmítnuto {count}×' } });
    out.denied = [denied.querySelector('.ov-busdenied__dir').textContent, denied.querySelector('.ov-busdenied__count').title];
    out.deniedEn = m.busDeniedRow({ direction: 'inbound', count: 2 }).querySelector('.ov-busdenied__count').title;
    const prov = m.busAddr({ kind: 'provider', label: 'ci', sessionType: 'claude' });
    out.provider = prov.querySelector('.ov-typemark')?.getAttribute('data-type');
    // consent dialog: body and footnote follow an update
    const dlg = m.consentDialog({ title: 'T', body: ['one'], agents: [{ id: 'c', name: 'C' }] });
    m.ConsentDialog.update(dlg, { title: 'T2', body: ['two', 'three'], footnote: 'foot', agents: [{ id: 'c', name: 'C' }] });
    out.consent = [[...dlg.querySelectorAll('.ov-consent__body p')].map((p) => p.textContent), dlg.querySelector('.ov-consent__foot').textContent, dlg.querySelector('.ov-consent__foot').hidden];
    m.ConsentDialog.update(dlg, { title: 'T2', body: ['two', 'three'], agents: [{ id: 'c', name: 'C' }] });
    out.footGone = dlg.querySelector('.ov-consent__foot').hidden;
    // composer
    const c = m.composer({ to: { id: 'x', name: 'x', online: true } });
    const area = c.querySelector('textarea');
    out.composer = [area.placeholder, area.getAttribute('aria-label')];
    m.Composer.update(c, { to: { id: 'x', name: 'x', online: true }, labels: { message: 'Zpráva…' } });
    out.composer2 = [area.placeholder, area.getAttribute('aria-label')];
    // settings rail: every parent says whether it is open from the start
    const shell = m.settingsShell({ current: 'b1', nav: [{ id: 'a', label: 'A', children: [{ id: 'a1', label: 'A1' }] }, { id: 'b', label: 'B', children: [{ id: 'b1', label: 'B1' }] }] });
    out.rail = [...shell.querySelectorAll('.ov-settingsshell__node--parent > .ov-settingsshell__item')].map((i) => i.getAttribute('aria-expanded'));
    const shell2 = m.settingsShell({ current: 'x', nav: [{ id: 'a', label: 'A', children: [{ id: 'a1', label: 'A1' }] }] });
    m.SettingsShell.update(shell2, { current: 'a1' });
    out.railUpdate = shell2.querySelector('.ov-settingsshell__node--parent > .ov-settingsshell__item').getAttribute('aria-expanded');
    return out;
  });
  assert.equal(r.go, 'Připojit web');
  assert.equal(r.rename, 'Přejmenovat web');
  assert.match(r.rowName, /, pracuje$/);
  assert.deepEqual(r.renamed, ['Umbenennen web', r.renamed[1]]);
  assert.match(r.renamed[1], /, arbeitet$/);
  assert.equal(r.start, 'Spustit New Bash');
  assert.equal(r.req, 'a chce psát b');
  assert.deepEqual(r.ask, ['Zakázat', 'Povolit']);
  assert.deepEqual(r.join, ['Stroj r1 na h se chce připojit', 'Linux!', 'kód', ['Deny', 'Allow']]);
  assert.equal(r.joinEn, 'Runner r1 on h wants to join the bus');
  assert.deepEqual(r.denied, ['↗ ven', 'odmítnuto 3×']);
  assert.equal(r.deniedEn, 'refused 2 times');
  assert.equal(r.provider, 'provider');
  assert.deepEqual(r.consent, [['two', 'three'], 'foot', false]);
  assert.equal(r.footGone, true);
  assert.deepEqual(r.composer, ['Message…', 'Message…']);
  assert.deepEqual(r.composer2, ['Zpráva…', 'Zpráva…']);
  assert.deepEqual(r.rail, ['false', 'true']);
  assert.equal(r.railUpdate, 'true');
});

test('each builder option has its look: the same block drawn with and without it differs as its option says', async () => {
  const r = await inKit(async ({ markupUrl, uiUrl }) => {
    const m = await import(markupUrl);
    const ui = await import(uiUrl);
    const stage = document.getElementById('stage');
    const token = (v, prop = 'color') => { const p = m.el('i', { style: { [prop]: v } }); stage.append(p); const c = getComputedStyle(p)[prop]; p.remove(); return c; };
    const put = (n) => { stage.append(n); return n; };
    const cs = (n, sel, pseudo) => getComputedStyle(sel ? n.querySelector(sel) : n, pseudo);
    const cols = [{ key: 'a', label: 'A' }];
    const rows = [{ a: 'x' }, { a: 'y' }];
    // [option, build(with the option?), what is read of it, what it should be with the option]
    const table = [
      ['tabs: the selected tab', (on) => put(m.tabs([{ id: 'x', label: 'X' }, { id: 'y', label: 'Y' }], { label: 'T' })).children[on ? 0 : 1],
        (n) => [cs(n).borderBottomColor, cs(n).color], [token('var(--accent)'), token('var(--fg)')]],
      ['nav: the active item', (on) => put(m.nav([{ label: 'a', active: on }])).firstChild, (n) => cs(n).backgroundColor, token('var(--accent-dim)', 'backgroundColor')],
      ['table: compact', (on) => put(m.table({ columns: cols, rows, compact: on })), (n) => cs(n, 'td').paddingTop, '1px'],
      ['table: interactive', (on) => put(m.table({ columns: cols, rows, interactive: on })), (n) => cs(n, 'tbody tr').cursor, 'pointer'],
      ['table: sticky', (on) => put(m.table({ columns: cols, rows, sticky: on })), (n) => cs(n, 'th').position, 'sticky'],
      ['wizard: a done step', (on) => put(m.wizard({ steps: [{ label: 'one', done: on }], body: 'x' })).querySelector('.ov-wizard__step'),
        (n) => [cs(n, null, '::before').content, cs(n, null, '::before').color], ['"✓ "', token('var(--working)')]],
      ['seg: tiles', (on) => put(m.seg({ label: 'S', options: [{ value: 'a', label: 'A', icon: 'ok' }], value: 'a', variant: on ? 'tiles' : undefined })),
        (n) => [cs(n, '.ov-seg__opt').flexDirection, cs(n, '.ov-seg__opt').borderTopWidth], ['column', '1px']],
      ...['working', 'waiting', 'dead'].map((tone) => [`progress: ${tone}`, (on) => put(m.progress({ value: 0.5, tone: on ? tone : undefined })),
        (n) => cs(n, '.ov-progress__bar').backgroundColor, token(`var(--${tone})`, 'backgroundColor')]),
      ['modal: code', (on) => { const d = put(m.modal({ title: 'T', body: 'a  b', code: on })); d.show(); return d; },
        (n) => [cs(n, '.ov-modal__body').whiteSpace, cs(n, '.ov-modal__body').backgroundColor], ['pre-wrap', token('var(--bg)', 'backgroundColor')]],
    ];
    const out = table.map(([name, build, read, want]) => ({ name, with: read(build(true)), without: read(build(false)), want }));
    // The tab row's selection follows a click.
    const row = put(m.tabs([{ id: 'p', label: 'P' }, { id: 'q', label: 'Q' }], { label: 'T2' }));
    ui.hydrate(row);
    row.children[1].click();
    out.push({ name: 'tabs: after a click', with: [...row.children].map((t) => cs(t).borderBottomColor), want: [token('transparent'), token('var(--accent)')] });
    return out;
  });
  for (const x of r) {
    assert.deepEqual(x.with, x.want, x.name);
    if ('without' in x) assert.notDeepEqual(x.without, x.want, `${x.name}: not drawn without the option`);
  }
});

test('a bus address field is drawn as the kit\'s fields are: a small dim label over a framed input, in the kit\'s face', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const addr = m.busAddrField({ label: 'From', hint: 'an address', suggestions: [{ value: 'claude@local' }] });
    const field = m.field({ label: 'Name', hint: 'a hint' });
    stage.append(addr, field);
    const look = (root, part) => {
      const s = getComputedStyle(root.querySelector(part));
      return [s.color, s.fontSize, s.borderTopStyle, s.borderTopWidth, s.borderTopColor, s.backgroundColor, s.paddingTop, s.paddingLeft, s.borderTopLeftRadius];
    };
    const below = (root, a, b) => root.querySelector(b).getBoundingClientRect().top >= root.querySelector(a).getBoundingClientRect().bottom - 0.5;
    return {
      label: [look(addr, '.ov-busaddrfield__label'), look(field, '.ov-field__label')],
      input: [look(addr, '.ov-busaddrfield__input'), look(field, '.ov-field__input')],
      hint: [look(addr, '.ov-busaddrfield__hint'), look(field, '.ov-field__hint')],
      stacked: below(addr, '.ov-busaddrfield__label', '.ov-busaddrfield__input'),
      face: getComputedStyle(addr).fontFamily === getComputedStyle(field).fontFamily,
    };
  });
  assert.deepEqual(r.label[0], r.label[1]);
  assert.deepEqual(r.input[0], r.input[1]);
  assert.deepEqual(r.hint[0], r.hint[1]);
  assert.equal(r.input[0][2], 'solid', 'the input is framed');
  assert.equal(r.stacked, true);
  assert.equal(r.face, true);
});

test('with the marks of other parties off, Claude Code and Codex CLI are grey tiles holding their monograms', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    m.setThirdPartyMarks(false);
    try {
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); stage.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      return ['claude', 'codex'].map((type) => {
        const mark = m.typeMark(type, 16);
        stage.append(mark);
        const s = getComputedStyle(mark);
        const b = mark.getBoundingClientRect();
        const text = mark.querySelector('.ov-typemark__mono');
        const t = text.getBoundingClientRect();
        return {
          text: text.textContent, size: [b.width, b.height], tile: s.backgroundColor === probe('var(--dim)'), ink: getComputedStyle(text).color === probe('var(--bg)'),
          rounded: parseFloat(s.borderTopLeftRadius) > 0, inside: t.left >= b.left - 0.5 && t.right <= b.right + 0.5, fontPx: parseFloat(getComputedStyle(text).fontSize),
        };
      });
    } finally { m.setThirdPartyMarks(true); }
  });
  for (const [x, text] of [[r[0], 'CLD'], [r[1], 'CDX']]) {
    assert.deepEqual(x, { text, size: [14, 14], tile: true, ink: true, rounded: true, inside: true, fontPx: 7 }, text);
  }
});

test('the Bash and Zsh type marks load the kit\'s shell marks; Zsh shows the file of its ground', async () => {
  const r = await inKit(async ({ markupUrl }) => {
    const m = await import(markupUrl);
    const stage = document.getElementById('stage');
    const marks = ['bash', 'zsh'].map((t) => { const n = m.typeMark(t, 16); stage.append(n); return n; });
    const imgs = marks.flatMap((n) => [...n.querySelectorAll('img')]);
    await Promise.all(imgs.map((i) => (i.complete ? null : new Promise((res) => { i.onload = res; i.onerror = res; }))));
    const shown = () => imgs.filter((i) => getComputedStyle(i).display !== 'none').map((i) => i.src.split('/').pop());
    const out = { loaded: imgs.map((i) => [i.src.split('/').pop(), i.naturalWidth > 0]), dark: shown() };
    document.documentElement.dataset.theme = 'light';
    out.light = shown();
    delete document.documentElement.dataset.theme;
    return out;
  });
  assert.deepEqual(r.loaded, [['gnu-bash.svg', true], ['zsh-logomark.svg', true], ['zsh-logomark-white.svg', true]]);
  assert.deepEqual(r.dark, ['gnu-bash.svg', 'zsh-logomark-white.svg']);
  assert.deepEqual(r.light, ['gnu-bash.svg', 'zsh-logomark.svg']);
});
