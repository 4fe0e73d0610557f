// The page and its boot in Chromium: skeleton, window title and brand, instance
// badge, the mismatch page, the tab identity across loads and the language choice.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

const URL_ = `${ORIGIN}/`;
// The boot's last step: the application import; the shell reports when its start-up ran.
const booted = (page) => page.waitForConsole('ombrel: application started');

test('skeleton, title and brand of the desktop record', async () => {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.goto(URL_);
  await booted(page);
  assert.equal(await page.title(), 'Ombrel Vask');
  const facts = await page.evaluate(() => ({
    brand: document.documentElement.dataset.brandEdition,
    lang: document.documentElement.lang,
    ids: ['topbar', 'hub-status', 'sidebar', 'divider', 'viewport', 'live', 'layout', 'instance-badge', 'favicon']
      .filter((id) => document.getElementById(id)),
    order: [...document.querySelectorAll('#topbar, #layout, #sidebar, #divider, #viewport, #live')].map((e) => e.id),
    sidebar: [document.getElementById('sidebar').className, document.getElementById('sidebar').getAttribute('aria-label')],
    divider: ['role', 'aria-orientation', 'aria-label', 'tabindex'].map((a) => document.getElementById('divider').getAttribute(a)),
    viewport: [document.getElementById('viewport').getAttribute('aria-label'), document.querySelector('#viewport .empty').textContent],
    live: [document.getElementById('live').className, document.getElementById('live').getAttribute('aria-live')],
    badgeHidden: document.getElementById('instance-badge').hidden,
    wordmarkSlot: document.getElementById('logo-wordmark'),
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
  }));
  assert.equal(facts.brand, 'vorn');
  assert.equal(facts.lang, 'en');
  assert.equal(facts.ids.length, 9);
  assert.deepEqual(facts.order, ['topbar', 'layout', 'sidebar', 'divider', 'viewport', 'live']);
  assert.deepEqual(facts.sidebar, ['ov-sidebar', 'Sessions']);
  assert.deepEqual(facts.divider, ['separator', 'vertical', 'Resize sidebar', '0']);
  assert.deepEqual(facts.viewport, ['Terminal', 'Select a session on the left, or start one with New on a machine.']);
  assert.deepEqual(facts.live, ['sr-only', 'polite']);
  assert.equal(facts.badgeHidden, true);
  assert.equal(facts.wordmarkSlot, null, 'the wordmark replaced its slot');
  assert.equal(facts.inlineScripts, 0);
  assert.ok(!page.consoleLines.some((l) => l.type === 'pageerror'), JSON.stringify(page.consoleLines));
  await page.context().close();
});

test('instance badge: only a number above 0 counts', async () => {
  const rows = [[2, 'Ombrel Vask #2', '#2'], [0, 'Ombrel Vask', null], [-1, 'Ombrel Vask', null], ['2', 'Ombrel Vask', null]];
  for (const [inst, title, badge] of rows) {
    const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc', instance: inst } });
    await page.goto(URL_);
    await booted(page);
    assert.equal(await page.title(), title, String(inst));
    const shown = await page.evaluate(() => {
      const el = document.getElementById('instance-badge');
      return el.hidden ? null : el.textContent;
    });
    assert.equal(shown, badge, String(inst));
    await page.context().close();
  }
});

test('zan over IPC loads the ardu pack under the Zan brand', async () => {
  const page = await openPage(browser, { record: { edition: 'zan', transport: 'ipc' } });
  const packs = [];
  page.on('request', (r) => { if (r.url().includes('/js/editions/')) packs.push(new URL(r.url()).pathname); });
  await page.goto(URL_);
  await booted(page);
  assert.equal(await page.title(), 'Ombrel Vask Zan');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.brandEdition), 'zan');
  assert.deepEqual(packs, ['/js/editions/ardu/entry.js']);
  await page.context().close();
});

test('an edition the build cannot serve shows the mismatch page and imports no pack', async () => {
  const page = await openPage(browser, { record: { edition: 'zan', transport: 'socket' } });
  const packs = [];
  page.on('request', (r) => { if (/\/js\/(editions|app)/.test(r.url())) packs.push(r.url()); });
  await page.goto(URL_);
  await page.waitForSelector('.boot-error[role="alert"]');
  assert.equal(await page.title(), 'Ombrel Vask · edition mismatch');
  const box = await page.evaluate(() => {
    const el = document.querySelector('.boot-error');
    return { h1: el.querySelector('h1').textContent, bold: [...el.querySelectorAll('b')].map((b) => b.textContent), text: el.querySelector('p').textContent };
  });
  assert.equal(box.h1, 'Edition mismatch');
  assert.deepEqual(box.bold, ['Vorn, Zan, Tavi, Qel', 'Zan']);
  assert.equal(box.text, 'This Ombrel Vask client was built for the Vorn, Zan, Tavi, Qel editions, but the hub reports it is running the Zan edition.');
  assert.ok(page.consoleLines.some((l) => l.type === 'error'
    && l.text === "ombrel: edition mismatch — this build supports [ardu, zan, tavi, qel] but the hub reports 'zan'"));
  assert.deepEqual(packs, []);
  // The page's look: over the whole window, a centred column, the heading in the
  // error colour and the edition words in the brand teal.
  const look = await page.evaluate(() => {
    const el = document.querySelector('.boot-error');
    const cs = getComputedStyle(el);
    const h1 = getComputedStyle(el.querySelector('h1'));
    const p = getComputedStyle(el.querySelector('p'));
    const tok = (name) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${name})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    };
    const r = el.getBoundingClientRect();
    return {
      box: [cs.position, cs.zIndex, cs.display, cs.flexDirection, cs.alignItems, cs.rowGap, cs.paddingTop, r.left, r.top, r.width === innerWidth, r.height === innerHeight],
      bg: cs.backgroundColor === tok('--bg'),
      h1: [h1.color === tok('--error'), h1.fontWeight],
      p: [p.lineHeight === `${parseFloat(p.fontSize) * 1.5}px`, p.color === tok('--fg-muted'), (() => {
        // 48 characters: 48 widths of the font's "0"
        const probe = document.createElement('span');
        probe.style.cssText = `font: ${p.font}; position: absolute; width: 48ch`;
        document.body.append(probe);
        const ch48 = probe.getBoundingClientRect().width;
        probe.remove();
        return Math.abs(parseFloat(p.maxWidth) - ch48) < 1;
      })()],
      bold: [...el.querySelectorAll('b')].every((b) => getComputedStyle(b).color === tok('--brand-teal')),
    };
  });
  assert.deepEqual(look, {
    box: ['fixed', '9999', 'flex', 'column', 'center', '14px', '32px', 0, 0, true, true],
    bg: true, h1: [true, '700'], p: [true, true, true], bold: true,
  });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.brandEdition), undefined);
  await page.context().close();
});

test('no record boots qel over WebSocket; a failing pack is logged and the boot goes on', async () => {
  const page = await openPage(browser, {
    override: (p) => (p === '/js/editions/qel/entry.js' ? { status: 500, body: 'broken' } : null),
  });
  const loads = [];
  page.on('request', (r) => loads.push(new URL(r.url()).pathname));
  await page.goto(URL_);
  await booted(page);
  assert.equal(await page.title(), 'Ombrel Vask · Qel');
  assert.ok(page.consoleLines.some((l) => l.text.startsWith('ombrel: edition pack failed to load, booting core directly')));
  // the boot's own transport fallback still ran: it asked for the WebSocket channel
  assert.ok(loads.includes('/js/transport/socket.js'), loads.join(' '));
  assert.ok(loads.indexOf('/js/transport/socket.js') > loads.indexOf('/js/editions/qel/entry.js'));
  assert.ok(loads.includes('/js/app.js'));
  await page.context().close();
});

test('a second load in the same tab keeps the tab id and counts 2', async () => {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.goto(URL_);
  const identity = () => page.evaluate(async () => (await import('/js/env.js')).clientTabIdentity());
  const first = await identity();
  assert.match(first.client_tab, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(first.client_load, 1);
  await page.reload();
  const second = await identity();
  assert.deepEqual(second, { client_tab: first.client_tab, client_load: 2 });
  assert.deepEqual(await page.evaluate(() => [sessionStorage['ombrel-client-tab'], sessionStorage['ombrel-client-load']]),
    [first.client_tab, '2']);
  await page.context().close();
});

test('the language is chosen at load from localStorage', async () => {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.goto(URL_);
  const lookups = () => page.evaluate(async () => {
    const i18n = await import('/js/core/i18n.js');
    return [i18n.getLocale(), i18n.t('boot.editionMismatch.heading'), i18n.t('settings.updates.age.soft.title'),
      i18n.tn('detail.backgroundTasks', 2), i18n.t('common.cancel')];
  });
  const en = await lookups();
  assert.deepEqual(en.slice(0, 4), ['en', 'Edition mismatch', 'This copy of Ombrel Vask is over 6 months old', '2 tasks']);
  await page.evaluate(() => { localStorage['ombrel.locale'] = 'cs'; });
  const stillEn = await lookups();
  assert.equal(stillEn[0], 'en', 'the language never changes while the page lives');
  await page.reload();
  const cs = await lookups();
  const { CS } = await import('../../../web/js/core/i18n/cs.js');
  assert.equal(cs[0], 'cs');
  assert.equal(cs[2], 'This copy of Ombrel Vask is over 6 months old');
  assert.equal(cs[3], CS.detail.backgroundTasks.few.replace('{count}', '2'));
  assert.equal(cs[4], CS.common.cancel);
  await page.evaluate(() => { localStorage['ombrel.locale'] = 'xx'; });
  await page.reload();
  assert.equal((await lookups())[0], 'en');
  await page.context().close();
});

test('element helpers and platform tests in the page', async () => {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.goto(URL_);
  const got = await page.evaluate(async () => {
    const h = await import('/js/ui-helpers.js');
    const p = await import('/js/core/platform.js');
    const describe = (el) => ({
      cls: el.className instanceof SVGAnimatedString ? el.className.baseVal : el.className,
      role: el.getAttribute('role'), label: el.getAttribute('aria-label'), hidden: el.getAttribute('aria-hidden'),
      svg: el.querySelectorAll('svg path').length,
    });
    const s = h.span('name', '<b>x</b>');
    const shellBefore = p.isDesktopShell();
    window.__OMBREL_SHELL__ = {};
    return {
      span: [s.className, s.textContent, s.children.length],
      folders: [undefined, 'folder', 'up', 'group', 'other'].map((k) => describe(h.folderIcon(k))),
      actions: ['resume', 'new', 'other'].map((k) => describe(h.actionIcon(k))),
      shell: [shellBefore, p.isDesktopShell()],
      linux: p.isLinux(),
      mac: p.isMac(),
    };
  });
  assert.deepEqual(got.span, ['name', '<b>x</b>', 0]);
  assert.deepEqual(got.folders, [
    { cls: 'dir-ico', role: null, label: null, hidden: 'true', svg: 0 },
    { cls: 'dir-ico', role: 'img', label: 'folder', hidden: null, svg: 0 },
    { cls: 'dir-ico up', role: 'img', label: 'up', hidden: null, svg: 0 },
    { cls: 'dir-ico group', role: 'img', label: 'group', hidden: null, svg: 0 },
    { cls: 'dir-ico other', role: 'img', label: 'folder', hidden: null, svg: 0 },
  ]);
  assert.deepEqual(got.actions.map((a) => [a.cls, a.hidden, a.svg]),
    [['act-ico resume', 'true', 2], ['act-ico new', 'true', 2], ['act-ico other', 'true', 0]]);
  assert.deepEqual(got.shell, [false, true]);
  assert.equal(got.linux, process.platform === 'linux');
  assert.equal(got.mac, false);
  await page.context().close();
});

test('type marks are labelled images; the tavi wordmark carries the tavi tile', async () => {
  const page = await openPage(browser, { record: { edition: 'tavi', transport: 'socket' } });
  await page.goto(URL_);
  await booted(page);
  const got = await page.evaluate(async () => {
    const icons = await import('/js/icons.js');
    const m = icons.sessionTypeIcon('claude', 24);
    const drawing = m.localName === 'svg' ? m : m.querySelector(':scope > svg');
    return {
      classes: m.classList.contains('type-icon'), role: m.getAttribute('role'), label: m.getAttribute('aria-label'),
      hidden: m.getAttribute('aria-hidden'),
      title: drawing ? drawing.firstElementChild?.textContent : 'claude',
      none: icons.sessionTypeIcon('nomark'),
      tile: document.querySelector('#topbar .logo .ov-wordmark .ov-edition--tavi') !== null,
    };
  });
  assert.deepEqual(got, { classes: true, role: 'img', label: 'claude', hidden: null, title: 'claude', none: null, tile: true });
  assert.equal(await page.title(), 'Ombrel Vask · Tavi');
  await page.context().close();
});
