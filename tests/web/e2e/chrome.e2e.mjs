// The top bar and the window's look in the whole page: the sidebar divider, the
// theme button and stored appearance, controls moving into More as the window
// narrows, the dialog stack and the context-menu guard; the page icon's pulse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN, noPageErrors } from './serve_web.mjs';
import { readFile } from 'node:fs/promises';
import { openHubPage, fakeHubScript } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(storage) {
  const page = await openHubPage(browser, FIXTURE);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  return page;
}
const sidebarW = (page) => page.evaluate(() => [getComputedStyle(document.documentElement).getPropertyValue('--sidebar-w').trim(), localStorage.getItem('ombrel-sidebar-w')]);

test('divider, theme and appearance: limits, keys, reload; theme button; stored density and skin', async () => {
  const page = await open({ 'ombrel-density': 'compact', 'ombrel-skin': 'default', 'ombrel-term-theme': 'dark' });
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.density, document.documentElement.hasAttribute('data-skin')]), ['compact', false]);
  const centre = () => page.$eval('#divider', (d) => { const r = d.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  let box = await centre();
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(5, box.y, { steps: 4 });
  assert.ok(await page.$eval('#divider', (d) => d.classList.contains('dragging')));
  await page.mouse.up();
  assert.deepEqual(await sidebarW(page), ['220px', '220']);
  box = await centre();
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(1200, box.y, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await sidebarW(page), ['640px', '640']);
  await page.focus('#divider');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await sidebarW(page), ['624px', '624']);
  await page.reload();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  assert.deepEqual(await sidebarW(page), ['624px', '624']);

  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.click('#theme-toggle');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('ombrel-theme')]), ['light', 'light']);
  // with the terminal theme "dark" the terminals stay dark under the light theme
  assert.equal(await page.evaluate(async () => (await import('/js/terminal.js')).effectiveTermTheme()), 'dark');
  // the setters: a skin not in the list changes nothing; "default" removes the attribute
  const skins = await page.evaluate(async () => {
    const { capability } = await import('/js/core/registry.js');
    const a = capability('appearance');
    const seen = [];
    document.addEventListener('ombrel-skin-change', (e) => seen.push(e.detail));
    a.setSkin('matrix');
    const one = document.documentElement.dataset.skin;
    a.setSkin('neon');
    const two = document.documentElement.dataset.skin;
    a.setSkin('default');
    return [one, two, document.documentElement.hasAttribute('data-skin'), seen];
  });
  assert.deepEqual(skins, ['matrix', 'matrix', false, ['matrix', 'default']]);
  noPageErrors(page);
  await page.context().close();
});

test('narrowing moves controls into More in leaving order, widening brings them back; a wide bar is one row', async () => {
  const page = await open();
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.waitForSelector('#topbar[data-one-row]');
  const moved = () => page.$$eval('#topbar [data-in-menu]', (ns) => ns.map((n) => n.id));
  assert.deepEqual(await moved(), []);
  // find the width where the first control leaves
  let width = 1400;
  while (width > 200 && (await moved()).length === 0) {
    width -= 40;
    await page.setViewportSize({ width, height: 700 });
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    // Until a control leaves, the row holds everything, the More button of
    // the contributed items included.
    if ((await moved()).length === 0) assert.ok(await page.$('#topbar[data-one-row]'), `two rows at ${width} px`);
  }
  const first = await moved();
  assert.equal(first[0], 'theme-toggle', JSON.stringify(first));
  assert.equal(await page.$eval('#overflow-btn', (b) => b.closest('.overflow-wrap').hidden), false);
  await page.click('#overflow-btn');
  await page.waitForSelector('#overflow-menu [data-menu-for="theme-toggle"]');
  await page.click('#overflow-menu [data-menu-for="theme-toggle"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.waitForFunction(() => document.querySelectorAll('#topbar [data-in-menu]').length === 0);
  await page.waitForSelector('#topbar[data-one-row]');
  noPageErrors(page);
  await page.context().close();
});

test('More: a click while its menu is open closes it; its tooltip is the kit\'s, shown on pointing and never over the open menu', async () => {
  const page = await open();
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.waitForSelector('#overflow-btn');
  assert.equal(await page.$eval('#overflow-btn', (b) => b.hasAttribute('title')), false, 'no system tooltip: it would lie over the menu');
  const b = await page.locator('#overflow-btn').boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 3 });
  await page.waitForSelector('.ov-tip:not([hidden]):text-is("More")');
  const isOpen = () => page.evaluate(() => !!document.querySelector('#overflow-menu:popover-open'));
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await isOpen(), true);
  // The kit's menu: every item has the icon column before its label, the version is the foot's
  // note line behind a separator, and each row says what it stands for.
  const rows = await page.$$eval('#overflow-menu .ov-menu__list > li', (lis) => lis.map((li) => {
    const item = li.querySelector(':scope > .ov-menu__item');
    if (item) return `item:${item.dataset.menuId}:${item.firstElementChild?.classList.contains('ov-menu__icon')}:${!!item.querySelector('.ov-menu__label')}`;
    return `${li.className}:${li.getAttribute('role')}${li.dataset.menuId ? `:${li.dataset.menuId}` : ''}`;
  }));
  assert.deepEqual(rows.slice(-2), ['ov-menu__sep:separator', 'ov-menu__note:none:version']);
  assert.ok(rows.slice(0, -2).length > 0 && rows.slice(0, -2).every((r) => /^item:[\w-]+:true:true$/.test(r)), JSON.stringify(rows));
  const first = await page.evaluate(() => {
    const item = document.querySelector('#overflow-menu .ov-menu__item');
    const r = item.getBoundingClientRect();
    return [document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('.ov-menu__item') === item,
      [...document.querySelectorAll('.ov-tip')].every((t) => t.hidden)];
  });
  assert.deepEqual(first, [true, true], 'the first item is not covered and no tooltip shows');
  // Pointing away and back while the menu is open shows no tooltip either.
  await page.mouse.move(b.x - 60, b.y + 200, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 2 });
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await isOpen(), false, 'the second click closes the menu');
  await page.waitForFunction(() => document.getElementById('overflow-btn').getAttribute('aria-expanded') === 'false');
  assert.equal(await isOpen(), false, 'and it does not open again');
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await isOpen(), true, 'a third click opens it');
  noPageErrors(page);
  await page.context().close();
});

test('dialogs: a danger confirmation starts on Cancel; Escape closes only the top dialog; the context-menu guard', async () => {
  const page = await open();
  await page.evaluate(async () => {
    const { openConfirm } = await import('/js/core/confirm.js');
    const { openDialog } = await import('/js/core/dialog.js');
    window.__closed = [];
    openDialog({ title: 'Below', body: 'b', escape: true, onClose: () => window.__closed.push('below') });
    openConfirm({ title: 'Remove?', message: 'sure', confirmText: 'Remove', danger: true, onCancel: () => window.__closed.push('confirm') });
  });
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Cancel');
  // Its confirm button is a solid danger button; the request layer's own danger question draws it alike.
  const solid = () => page.evaluate(() => {
    const i = document.createElement('i'); i.style.color = 'var(--dead)'; document.body.append(i);
    const dead = getComputedStyle(i).color; i.remove();
    const ok = [...document.querySelectorAll('dialog.ov-modal[open] .ov-modal__foot button')].at(-1);
    return getComputedStyle(ok).backgroundColor === dead;
  });
  assert.ok(await solid());
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__closed.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.__closed, document.querySelectorAll('dialog.ov-modal[open]').length]), [['confirm'], 1]);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__closed.length === 2);
  await page.evaluate(async () => {
    const { confirmDanger } = await import('/js/app/requests.js');
    window.__answer = confirmDanger({ title: 'Restart session?', body: 'b', confirm: 'Restart' });
  });
  assert.ok(await solid());
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__answer), false);
  // a must-decide dialog ignores Escape and comes back when closed by the system
  await page.evaluate(async () => {
    const { openDialog } = await import('/js/core/dialog.js');
    const d = openDialog({ title: 'Decide', body: 'x', escape: true, mustDecide: true });
    window.__decide = d.el;
    d.el.addEventListener('close', () => { window.__closedBySystem = true; }, { once: true });
    d.el.close();
  });
  await page.waitForFunction(() => window.__closedBySystem && window.__decide.open);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelectorAll('dialog.ov-modal[open]').length), 1);
  await page.evaluate(() => document.querySelector('dialog.ov-modal[open]').remove());
  const guard = await page.evaluate(() => {
    const host = document.createElement('div');
    host.className = 'termhost';
    const input = document.createElement('input');
    document.body.append(host, input);
    const fire = (n) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); n.dispatchEvent(e); return e.defaultPrevented; };
    return [fire(host), fire(input), !!document.querySelector('#ws-session-menu:popover-open')];
  });
  assert.deepEqual(guard, [true, false, false]);
  // session links: one match opens it, two or none say so (names compare exactly)
  await page.evaluate(([a, b]) => window.__hub.setSessions('local', [a, b]), [
    { session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'twin' },
    { session_id: '33333333-3333-4333-8333-333333333333', state: 'idle', session_type: 'shell', cwd: '/tmp', title: 'twin' },
  ]);
  await page.waitForSelector('.ov-row--session[data-sid="33333333-3333-4333-8333-333333333333"]');
  await page.evaluate(() => {
    for (const name of ['twin', 'ghost']) document.dispatchEvent(new CustomEvent('ombrel:session-link', { detail: { rid: 'local', name, text: `@${name}` } }));
  });
  await page.waitForSelector('.ov-toast:has-text("More than one session is named twin")');
  await page.waitForSelector('.ov-toast:has-text("No session named ghost")');
  noPageErrors(page);
  await page.context().close();
});

test('a floating menu follows its row across sidebar rebuilds and closes when the row goes; the first click into an inactive window', async () => {
  const page = await open();
  const S2 = '22222222-2222-4222-8222-222222222222';
  const row = (sid) => ({ session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: sid.slice(0, 3) });
  await page.evaluate(([a, b]) => window.__hub.setSessions('local', [a, b]), [row(S1), row(S2)]);
  await page.waitForSelector(`.ov-row--session[data-sid="${S2}"]`);
  await page.evaluate(async (sid) => {
    const { openFloating } = await import('/js/core/floating.js');
    const anchor = document.querySelector(`#sidebar .ov-row--session[data-sid="${sid}"] button`);
    const m = document.createElement('div');
    m.className = 'ov-menu';
    m.id = 'float-test';
    m.setAttribute('popover', 'auto');
    m.innerHTML = '<ul class="ov-menu__list" role="menu"><li role="none"><button class="ov-menu__item" role="menuitem">x</button></li></ul>';
    window.__floatClosed = false;
    window.__floatAnchor = anchor;
    openFloating(m, { anchor }, () => { window.__floatClosed = true; });
  }, S2);
  assert.ok(await page.evaluate(() => document.getElementById('float-test').matches(':popover-open')));
  // a rebuild of the rows: the anchor is replaced, the menu stays
  await page.evaluate(() => { window.__ombrelApp.dashboard().invalidate(); window.__ombrelApp.dashboard().schedule(); });
  assert.ok(await page.evaluate(() => document.getElementById('float-test')?.matches(':popover-open')));
  // the row goes: the menu closes
  await page.evaluate((a) => window.__hub.setSessions('local', [a]), row(S1));
  await page.waitForFunction(() => window.__floatClosed && !document.getElementById('float-test'));

  // first click into an inactive window is swallowed, the next one presses
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  await page.evaluate(async () => {
    const { installFirstMouseGuard } = await import('/js/core/first-mouse.js');
    window.__pressed = 0;
    window.__activated = [];
    const b = document.createElement('button');
    b.id = 'fm-test';
    b.textContent = 'press';
    b.style.cssText = 'position:fixed;left:10px;top:200px;z-index:9999';
    b.addEventListener('click', () => { window.__pressed += 1; });
    document.body.append(b);
    installFirstMouseGuard((t) => window.__activated.push(t.id), { force: true });
  });
  const other = await page.context().newPage();
  await other.bringToFront();
  assert.equal(await page.evaluate(() => document.hasFocus()), false);
  // the press of a real mouse activates the window first, so the events are made here
  const pressed = await page.evaluate(() => {
    const b = document.getElementById('fm-test');
    const o = { bubbles: true, cancelable: true, buttons: 1 };
    b.dispatchEvent(new PointerEvent('pointerdown', o));
    b.dispatchEvent(new MouseEvent('mousedown', o));
    b.dispatchEvent(new PointerEvent('pointerup', o));
    b.dispatchEvent(new MouseEvent('mouseup', o));
    b.dispatchEvent(new MouseEvent('click', { ...o, detail: 1 }));
    const afterMouse = window.__pressed;
    b.dispatchEvent(new MouseEvent('click', { ...o, detail: 0 }));
    return [afterMouse, window.__pressed, window.__activated];
  });
  assert.deepEqual(pressed, [0, 1, ['fm-test']], 'the mouse click is swallowed, a keyboard click passes');
  await page.bringToFront();
  await page.waitForFunction(() => document.hasFocus());
  await page.click('#fm-test');
  assert.equal(await page.evaluate(() => window.__pressed), 2);
  noPageErrors(page);
  await page.context().close();
});

test('the page icon pulses only while a session waits and motion is allowed, also when reduced motion is switched during a wait', async () => {
  // The icon module alone on a page, told of waits as the attention fan-out tells it, so
  // that no other change of the page tells it again.
  const page = await openPage(browser, {
    override: (p) => (p === '/icon.html' ? { status: 200, contentType: 'text/html', body: '<!doctype html><html data-brand-edition="ardu"><head><link id="favicon" rel="icon"></head><body><script type="module" src="/js/favicon.js"></script></body></html>' } : null),
  });
  await page.goto(`${ORIGIN}/icon.html`);
  await page.evaluate(async () => { window.__icon = await import('/js/favicon.js'); });
  const icon = () => page.evaluate(() => ({ pulsing: window.__icon.pulsing(), href: document.getElementById('favicon').href }));
  const until = (want) => page.waitForFunction((w) => window.__icon.pulsing() === w, want);
  const setWaiting = (on) => page.evaluate((w) => window.__icon.setWaiting(w), on);
  await setWaiting(false);
  const full = (await icon()).href;
  assert.match(full, /^data:image\/svg\+xml,/);
  // Updates with nothing waiting (a busy session's store changes) leave the icon alone.
  const writes = () => page.evaluate(() => {
    const seen = new MutationObserver(() => {});
    seen.observe(document.getElementById('favicon'), { attributes: true });
    for (let i = 0; i < 20; i += 1) window.__icon.setWaiting(false);
    const n = seen.takeRecords().length;
    seen.disconnect();
    return n;
  });
  assert.equal(await writes(), 0);
  await setWaiting(true);
  assert.equal((await icon()).pulsing, true);
  // Asked for during the pulse, reduced motion stops it at once on the full copy; allowed
  // again while the wait lasts, the pulse comes back. No attention change in between.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await until(false);
  assert.deepEqual(await icon(), { pulsing: false, href: full });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await until(true);
  // A wait that begins under reduced motion does not pulse; nothing waiting, nothing pulses.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await until(false);
  await setWaiting(true);
  assert.deepEqual(await icon(), { pulsing: false, href: full });
  await setWaiting(false);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await icon(), { pulsing: false, href: full });
  noPageErrors(page);
  await page.context().close();
});

test('the top bar\'s buttons have the kit\'s tooltips, kept 8 px inside the window beside its right edge', async () => {
  const page = await open();
  await page.setViewportSize({ width: 1400, height: 700 });
  const cases = [
    ['#connections-btn', 'Connections — your saved connections'],
    ['#settings-btn', 'Settings'],
    ['#theme-toggle', 'Toggle light/dark'],
    ['#sound-toggle', 'Turn notification sound off'],
  ];
  for (const [sel, text] of cases) {
    assert.equal(await page.$eval(sel, (b) => b.hasAttribute('title')), false, `${sel}: no system tooltip, which the desktop draws past the window's edge`);
    const b = await page.locator(sel).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 3 });
    const tipBox = await (await page.waitForSelector(`.ov-tip:not([hidden]):text-is("${text}")`)).evaluate((t) => {
      const r = t.getBoundingClientRect();
      return { left: r.left, right: r.right, room: innerWidth };
    });
    assert.ok(tipBox.left >= 8 && tipBox.right <= tipBox.room - 8, `${sel}: ${JSON.stringify(tipBox)}`);
    await page.mouse.move(b.x - 200, b.y + 300, { steps: 2 });
    await page.waitForFunction(() => [...document.querySelectorAll('.ov-tip')].every((t) => t.hidden));
  }
  // The sound switch's tooltip follows its state.
  await page.click('#sound-toggle');
  await page.waitForFunction(() => document.getElementById('sound-toggle').getAttribute('data-ov-tip') === 'Turn notification sound on');
  assert.equal(await page.$eval('#sound-toggle', (b) => b.hasAttribute('title')), false);
  noPageErrors(page);
  await page.context().close();
});

test('a top-bar widget whose mount throws is logged and the others still mount', async () => {
  const entry = await readFile(new URL('../../../web/js/editions/ardu/entry.js', import.meta.url));
  // The edition pack, served with two more widgets contributed before it: one fails.
  const pack = `import { contribute } from '../../core/registry.js';
contribute('topbar-widget', { id: 'broken', mount() { throw new Error('no room'); } });
contribute('topbar-widget', { id: 'fine', mount(host) { const b = document.createElement('button'); b.id = 'fine-widget'; host.append(b); } });
await import('./entry.orig.js');
`;
  const page = await openPage(browser, {
    record: { edition: 'ardu', transport: 'ipc' },
    override: (p) => (p === '/js/editions/ardu/entry.js' ? { status: 200, contentType: 'text/javascript', body: pack }
      : p === '/js/editions/ardu/entry.orig.js' ? { status: 200, contentType: 'text/javascript', body: entry } : null),
  });
  await page.addInitScript(fakeHubScript, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.waitForSelector('.topbar-controls #fine-widget', { state: 'attached' });
  const line = await page.waitForConsole('ombrel: topbar widget failed to mount');
  assert.match(line.text, /broken/);
  // The widgets of the page itself mounted too (the update pill is one).
  assert.equal(await page.$$eval('#update-pill', (n) => n.length), 1);
  await page.context().close();
});

test('title-bar insets: a made-up window-button bar is repaired to one cluster of glyph buttons, and the top bar leaves it room', async () => {
  const page = await openHubPage(browser, FIXTURE);
  // The decorations plug-in's bar, as this page would get it: two clusters of
  // text buttons, 46 px each, at the bar's right end.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const bar = document.createElement('div');
      bar.dataset.ombrelTitlebar = '';
      bar.style.cssText = 'position:fixed;top:0;left:0;right:0;display:flex;justify-content:flex-end;z-index:10';
      const cluster = (names) => {
        const c = document.createElement('div');
        c.dataset.ombrelControls = '';
        c.style.display = 'flex';
        for (const n of names) {
          const b = document.createElement('button');
          b.textContent = `@win-${n}`;
          b.style.cssText = 'width:46px;height:20px;padding:0;border:0;flex:none';
          c.append(b);
        }
        return c;
      };
      bar.append(cluster(['minimize', 'maximize', 'close']), cluster(['close']));
      document.body.append(bar);
    });
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--titlebar-right-inset') === '138px');
  const vars = () => page.evaluate(() => ['--titlebar-left-inset', '--titlebar-right-inset', '--titlebar-height']
    .map((v) => document.documentElement.style.getPropertyValue(v)));
  const repaired = await page.evaluate(() => {
    const bar = document.querySelector('[data-ombrel-titlebar]');
    const topbar = document.getElementById('topbar');
    const was = topbar.style.minHeight;
    topbar.style.minHeight = '0';
    const content = topbar.getBoundingClientRect().height;
    topbar.style.minHeight = was;
    return {
      clusters: bar.querySelectorAll('[data-ombrel-controls]').length,
      buttons: [...bar.querySelectorAll('button')].map((b) => [b.tabIndex, b.getAttribute('aria-label'), b.textContent,
        b.querySelector('svg')?.getAttribute('width'), b.querySelector('svg')?.getAttribute('height')]),
      height: [bar.getBoundingClientRect().height, content],
    };
  });
  assert.equal(repaired.clusters, 1);
  assert.deepEqual(repaired.buttons, [[-1, 'minimize', '', '16', '16'], [-1, 'maximize', '', '16', '16'], [-1, 'close', '', '16', '16']]);
  assert.equal(repaired.height[0], repaired.height[1], 'the bar takes the top bar\'s content height');
  assert.deepEqual(await vars(), ['0px', '138px', `${Math.round(repaired.height[1])}px`]);
  // The repaired buttons take the title bar's look: transparent, the close glyph white when pointed at.
  const look = () => page.$$eval('[data-ombrel-titlebar] button', (bs) => bs.map((b) => [b.className, getComputedStyle(b).backgroundColor, getComputedStyle(b).color]));
  const fg = await page.evaluate(() => getComputedStyle(document.body).color);
  assert.deepEqual(await look(), [['titlebar-btn', 'rgba(0, 0, 0, 0)', fg], ['titlebar-btn', 'rgba(0, 0, 0, 0)', fg], ['titlebar-btn titlebar-btn--close', 'rgba(0, 0, 0, 0)', fg]]);
  await page.hover('[data-ombrel-titlebar] button.titlebar-btn--close');
  assert.equal((await look())[2][2], 'rgb(255, 255, 255)');
  // A press on a window button leaves the focus where it was.
  await page.focus('#settings-btn');
  const box = await page.$eval('[data-ombrel-titlebar] button', (b) => { const r = b.getBoundingClientRect(); return { x: r.x + 5, y: r.y + 5 }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-btn');
  await page.mouse.up();
  // Buttons at the left end: after the next window resize the room goes to the left.
  await page.evaluate(() => { document.querySelector('[data-ombrel-titlebar]').style.justifyContent = 'flex-start'; });
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width - 20, height: size.height });
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--titlebar-left-inset') === '138px');
  assert.deepEqual((await vars()).slice(0, 2), ['138px', '0px']);
  await page.context().close();
});
