// The design kit in Chromium: tokens, skins and densities through the cascade, the precomputed
// twins against Chromium's own color-mix(), and the runtime's menus, toasts, hydration,
// tooltips and composer, on the kit's test page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kitBrowser, kitUrl } from '../lib/kit-page.mjs';
import { loadKit, allTwins, parseColour, LIGHT_SEL } from '../../../tools/mixes.mjs';

const withKit = kitBrowser();

const kit = loadKit();
const darkTokens = [...kit.blocks.get(':root').keys()].filter((k) => k.startsWith('--'));
const lightTokens = [...kit.blocks.get(LIGHT_SEL).keys()].filter((k) => k.startsWith('--'));

// Reads tokens on the root after setting the root's attributes.
const readTokens = (page, attrs, names) => page.evaluate(({ attrs, names }) => {
  const root = document.documentElement;
  for (const a of ['data-theme', 'data-skin', 'data-density']) root.removeAttribute(a);
  for (const [k, v] of Object.entries(attrs)) root.setAttribute(k, v);
  const cs = getComputedStyle(root);
  const out = { 'color-scheme': cs.colorScheme };
  for (const n of names) out[n] = cs.getPropertyValue(n).trim();
  return out;
}, { attrs, names });

test('the light theme changes every themed token, and a dark skin wins over it', async () => {
  await withKit({}, async ({ page }) => {
    const dark = await readTokens(page, {}, darkTokens);
    const light = await readTokens(page, { 'data-theme': 'light' }, darkTokens);
    assert.equal(dark['color-scheme'], 'dark');
    assert.equal(light['color-scheme'], 'light');
    for (const t of lightTokens) assert.notEqual(light[t], dark[t], `${t} should change under the light theme`);
    for (const t of darkTokens.filter((n) => !lightTokens.includes(n) && !/var\(|color-mix/.test(kit.blocks.get(':root').get(n)))) {
      assert.equal(light[t], dark[t], `${t} is not themed`);
    }

    const matrixLight = await readTokens(page, { 'data-theme': 'light', 'data-skin': 'matrix' }, ['--bg', '--accent', '--fg', '--show-on-dark', '--show-on-light']);
    assert.deepEqual(matrixLight, { 'color-scheme': 'dark', '--bg': '#050a07', '--accent': '#2bb3a3', '--fg': '#e6f0ea', '--show-on-dark': 'block', '--show-on-light': 'none' });

    // Removing the skin gives the theme's own values back at once.
    const back = await readTokens(page, { 'data-theme': 'light' }, darkTokens);
    assert.deepEqual(back, light);
  });
});

test('compact and touch densities set spaces and type sizes in every theme and skin', async () => {
  await withKit({}, async ({ page }) => {
    for (const look of [{}, { 'data-theme': 'light' }, { 'data-skin': 'matrix' }, { 'data-skin': 'taluv', 'data-theme': 'light' }]) {
      const c = await readTokens(page, { ...look, 'data-density': 'compact' }, ['--sp-1', '--sp-2', '--sp-6', '--fs-body', '--fs-title']);
      assert.deepEqual([c['--sp-1'], c['--sp-2'], c['--sp-6'], c['--fs-body'], c['--fs-title']], ['3px', '6px', '24px', '13px', '14px'], JSON.stringify(look));
      const t = await readTokens(page, { ...look, 'data-density': 'touch' }, ['--sp-2', '--fs-body']);
      assert.deepEqual([t['--sp-2'], t['--fs-body']], ['11px', '15px']);
    }
  });
});

test("every precomputed twin equals Chromium's computed color-mix()", async () => {
  const twins = allTwins(kit.blocks);
  assert.equal(twins.dark.find(([k]) => k === '--waiting-bg')[1], 'rgba(217, 162, 46, 0.18)');
  assert.equal(twins.light.find(([k]) => k === '--waiting-bg')[1], '#e0d6c2');
  const looks = { dark: {}, light: { 'data-theme': 'light' }, matrix: { 'data-skin': 'matrix' }, taluv: { 'data-skin': 'taluv' } };
  await withKit({}, async ({ page }) => {
    for (const [env, list] of Object.entries(twins)) {
      const computed = await page.evaluate(({ attrs, names }) => {
        const root = document.documentElement;
        for (const a of ['data-theme', 'data-skin']) root.removeAttribute(a);
        for (const [k, v] of Object.entries(attrs)) root.setAttribute(k, v);
        const probe = document.createElement('div');
        document.body.append(probe);
        const out = {};
        for (const n of names) { probe.style.backgroundColor = `var(${n})`; out[n] = getComputedStyle(probe).backgroundColor; }
        probe.remove();
        return out;
      }, { attrs: looks[env], names: list.map(([k]) => k) });
      for (const [name, twin] of list) {
        const want = parseColour(twin), got = parseColour(computed[name]);
        // Chromium keeps the mix in floating point; the twin is its 8-bit rounding.
        for (const ch of ['r', 'g', 'b']) assert.ok(Math.abs(got[ch] - want[ch]) <= 0.51, `${env} ${name}: twin ${twin}, Chromium ${computed[name]}`);
        assert.ok(Math.abs(got.a - want.a) < 0.002, `${env} ${name} alpha: twin ${twin}, Chromium ${computed[name]}`);
      }
    }
  });
});

test('a menu opened by a right-click 2 px from the right edge is moved inside the window', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const host = m.el('div', { id: 'host', data: { ovMenu: 'host-menu' }, style: { position: 'fixed', right: '0', top: '100px', width: '60px', height: '40px' } });
      document.body.append(host, m.menu([{ label: 'Rename' }, { label: 'Close' }], { id: 'host-menu' }));
      ui.hydrate(document);
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    const W = 1000;
    await page.mouse.click(W - 2, 120, { button: 'right' });
    const r = await page.evaluate(() => {
      const menu = document.getElementById('host-menu');
      const b = menu.getBoundingClientRect();
      return { open: menu.matches(':popover-open'), left: b.left, right: b.right, top: b.top, focus: document.activeElement?.textContent };
    });
    assert.equal(r.open, true);
    assert.ok(r.right <= W, `right edge ${r.right} inside ${W}`);
    assert.ok(r.right >= W - 8 - 1, `moved only as far as needed (${r.right})`);
    assert.equal(r.top, 117, 'the pointer inset of 3 px');
    assert.equal(r.focus, 'Rename', 'the first item takes the focus');
  });
});

test('an anchored menu near the bottom opens above its anchor, capped to the room there', async () => {
  await withKit({ viewport: { width: 800, height: 400 } }, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const anchor = m.el('button', { id: 'a', text: 'open', data: { ovMenuOpen: 'tall' }, style: { position: 'fixed', left: '20px', top: '300px', height: '30px' } });
      const items = Array.from({ length: 30 }, (_, i) => ({ label: `item ${i}` }));
      document.body.append(anchor, m.menu(items, { id: 'tall' }));
      ui.hydrate(document);
      anchor.click();
      const menu = document.getElementById('tall');
      const b = menu.getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, maxH: menu.style.getPropertyValue('--ov-menu-max-h'), expanded: anchor.getAttribute('aria-expanded') };
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.equal(r.expanded, 'true');
    assert.equal(r.maxH, '288px', 'room above: 300 − 4 − 8');
    assert.ok(r.bottom <= 296.5 && r.top >= 8, JSON.stringify(r));
  });
});

test('an error toast stays 7 s, an info toast 4 s, then leaves in 250 ms', async () => {
  await withKit({ clock: true }, async ({ page }) => {
    await page.evaluate(async (uiUrl) => {
      const ui = await import(uiUrl);
      ui.showToast('it failed', { tone: 'error' });
      ui.showToast('saved');
    }, kitUrl('ui.js'));
    const state = () => page.evaluate(() => [...document.querySelectorAll('.ov-toast')].map((t) => `${t.textContent}${t.classList.contains('ov-toast--leaving') ? ' leaving' : ''}`));
    assert.deepEqual(await state(), ['it failed', 'saved']);
    const region = await page.evaluate(() => { const r = document.querySelector('.ov-toast-region'); return [r.getAttribute('role'), r.getAttribute('aria-live'), r === document.body.lastElementChild]; });
    assert.deepEqual(region, ['status', 'polite', true]);
    await page.clock.runFor(3999);
    assert.deepEqual(await state(), ['it failed', 'saved']);
    await page.clock.runFor(1);
    assert.deepEqual(await state(), ['it failed', 'saved leaving']);
    await page.clock.runFor(250);
    assert.deepEqual(await state(), ['it failed']);
    await page.clock.runFor(7000 - 4250 - 1);
    assert.deepEqual(await state(), ['it failed']);
    await page.clock.runFor(1);
    assert.deepEqual(await state(), ['it failed leaving']);
    await page.clock.runFor(250);
    assert.deepEqual(await state(), []);
  });
});

test('hydrating twice attaches each behaviour once; a throwing constructor is logged and the rest hydrate', async () => {
  await withKit({}, async ({ page, console: lines }) => {
    const r = await page.evaluate(async (uiUrl) => {
      const ui = await import(uiUrl);
      window.made = 0;
      ui.register('.t-count', class { constructor() { window.made++; } });
      ui.register('.t-bad', class { constructor() { throw new Error('boom'); } });
      ui.register('.t-after', class { constructor(n) { n.dataset.ok = 'yes'; } });
      const root = document.createElement('div');
      root.className = 't-count';
      root.innerHTML = '<p class="t-count"></p><p class="t-count t-bad"></p><p class="t-after"></p>';
      document.body.append(root);
      await new Promise((res) => setTimeout(res, 0));
      const first = ui.hydrate(root);
      const second = ui.hydrate(root);
      return { made: window.made, second, first, after: root.querySelector('.t-after').dataset.ok };
    }, kitUrl('ui.js'));
    assert.equal(r.made, 3, 'each .t-count element once');
    assert.equal(r.second, 0);
    assert.equal(r.after, 'yes');
    assert.ok(lines.some((l) => l.type === 'error' && l.text.startsWith('[ov] .t-bad failed to initialise')), JSON.stringify(lines));
  });
});

test('bad input: unknown state, a menu host naming no popover, a tooltip whose target left, an over-long composer text', async () => {
  await withKit({}, async ({ page, console: lines }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const out = {};
      const chip = m.state('no-such-state');
      out.state = [chip.dataset.state, chip.title, chip.querySelector('.ov-state__glyph').className];
      out.fills = [NaN, 1.2, -1].map((f) => m.contextFill({ fraction: f }).dataset.level);
      out.weights = m.contextToneWeights(0.75);

      document.body.append(m.el('div', { data: { ovMenu: 'nope' } }));
      await new Promise((res) => setTimeout(res, 0));

      // A tooltip shown for a target that then leaves the document.
      const a = m.el('button', { text: 'A' }), b = m.el('button', { text: 'B' });
      document.body.append(a, b);
      ui.tip(a, 'first tip');
      ui.tip(b, 'second tip');
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
      a.focus();
      const tipA = document.getElementById(a.getAttribute('aria-describedby'));
      out.tipShown = !tipA.hidden;
      a.remove();
      document.dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));
      out.tipHiddenAfterLeave = tipA.hidden;
      b.focus();
      out.oldTipRemoved = !tipA.isConnected;

      // A 9,000-byte message.
      const composer = m.el('div', { class: 'ov-composer', data: { ovComposer: true } },
        m.el('textarea', { 'aria-label': 'Message' }),
        m.el('div', { class: 'ov-composer__foot' }, m.el('span', { class: 'ov-composer__count' }), m.el('button', { class: 'ov-composer__send', text: 'Send' })));
      document.body.append(composer);
      ui.hydrate(composer);
      const area = composer.querySelector('textarea');
      area.value = 'é'.repeat(4500);
      area.dispatchEvent(new Event('input', { bubbles: true }));
      const count = composer.querySelector('.ov-composer__count');
      out.composer = [count.textContent, count.classList.contains('ov-composer__count--over'), composer.querySelector('.ov-composer__send').disabled];
      area.value = 'hello';
      area.dispatchEvent(new Event('input', { bubbles: true }));
      out.composerOk = [count.textContent, composer.querySelector('.ov-composer__send').disabled];
      return out;
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.deepEqual(r.state, ['unknown', 'no state reported', 'ov-state__glyph ov-state__glyph--ring']);
    assert.deepEqual(r.fills, ['unknown', 'unknown', 'unknown']);
    assert.deepEqual(r.weights, { mid: 100, high: 50, tone: 15 });
    assert.ok(lines.some((l) => l.text === '[ov] data-ov-menu="nope" found no popover'), JSON.stringify(lines));
    assert.equal(r.tipShown, true);
    assert.equal(r.tipHiddenAfterLeave, true);
    assert.equal(r.oldTipRemoved, true);
    assert.deepEqual(r.composer, ['9000 / 8192', true, true]);
    assert.deepEqual(r.composerOk, ['5 / 8192', false]);
    assert.deepEqual(lines.filter((l) => l.type === 'pageerror'), []);
  });
});

test('texts from outside enter the page only as text', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const evil = '<img src=x onerror="window.pwned=1">';
      const nodes = [
        m.button({ label: evil }), m.badge({ text: evil }), m.chip({ label: evil }), m.notice({ title: evil, body: evil }),
        m.menu([{ label: evil, note: undefined }, { note: evil }]), m.state('waiting', { label: evil, withLabel: true }),
        m.contextFill({ fraction: 0.5, text: evil, label: evil }), m.attention({ count: 2, labels: { waiting: evil } }), m.empty({ title: evil, body: evil }),
        m.modal({ id: 'x', title: evil, body: evil }), m.tabs([{ id: 't', label: evil }]), m.shortcut({ text: evil }), m.typeMarkLabelled('zsh', { label: evil }),
        m.table({ columns: [{ key: 'a', label: evil }], rows: [{ a: evil }], caption: evil }), m.nav([{ label: evil }]), m.wordmark({ label: evil }), m.consoleMark({ label: evil }),
      ];
      document.body.append(...nodes);
      ui.showToast(evil);
      ui.tip(nodes[0], evil);
      await new Promise((res) => setTimeout(res, 50));
      return { imgs: document.querySelectorAll('img[src="x"]').length, pwned: !!window.pwned };
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.deepEqual(r, { imgs: 0, pwned: false });
  });
});

test('the heartbeat stands still with reduced motion and beats while something animates', async () => {
  await withKit({ reducedMotion: 'reduce' }, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const seen = [];
      ui.onBeat((s) => seen.push(s));
      document.body.append(m.state('working'));
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 300)));
      return { pulse: document.documentElement.hasAttribute('data-pulse'), state: ui.beatState(), seen: seen.length, running: ui.heartbeatRunning() };
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.deepEqual(r, { pulse: false, state: { beat: 0, pulse: 1, breathe: 2 }, seen: 0, running: false });
  });
  await withKit({ clock: true }, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      window.__beats = [];
      ui.onBeat((s) => window.__beats.push(s));
      document.body.append(m.state('working'), m.spinner());
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    await page.clock.runFor(1000);
    const r = await page.evaluate(() => ({ beats: window.__beats.slice(0, 6), root: ['data-pulse', 'data-breathe', 'data-beat'].map((a) => document.documentElement.getAttribute(a)) }));
    assert.deepEqual(r.beats.map((b) => b.beat), [0, 1, 2, 3, 4, 5]);
    assert.deepEqual(r.beats.map((b) => b.pulse), [1, 1, 1, 1, 0, 0]);
    assert.ok(r.root.every((v) => v !== null), JSON.stringify(r.root));
    // Nothing animated left: the beat stops and the attributes go.
    await page.evaluate(() => { for (const n of document.querySelectorAll('.ov-state, .ov-spinner')) n.remove(); });
    await page.clock.runFor(500);
    const rest = await page.evaluate(async (uiUrl) => { const ui = await import(uiUrl); return [ui.heartbeatRunning(), document.documentElement.hasAttribute('data-pulse')]; }, kitUrl('ui.js'));
    assert.deepEqual(rest, [false, false]);
  });
});

test('the fonts load: Cascadia Mono draws the braille cell and Ombrel Keys the key symbols at one cell width', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async () => {
      await document.fonts.load('16px "Cascadia Mono"', '⣿a');
      await document.fonts.load('16px "Ombrel Keys"', '⌘⌥⇧⌃⎋⌫⌦⇪');
      const span = (text, family) => {
        const s = document.createElement('span');
        s.style.font = `16px ${family}`;
        s.textContent = text;
        document.body.append(s);
        const w = s.getBoundingClientRect().width;
        s.remove();
        return Math.round(w * 1000) / 1000;
      };
      return {
        cascadia: document.fonts.check('16px "Cascadia Mono"', 'a⣿'),
        keys: document.fonts.check('16px "Ombrel Keys"', '⌘'),
        a: span('aaaaaaaa', '"Cascadia Mono"'),
        braille: span('⣿⣿⣿⣿⣿⣿⣿⣿', '"Cascadia Mono"'),
        keyWidth: span('⌘⌥⇧⌃⎋⌫⌦⇪', '"Ombrel Keys", "Cascadia Mono"'),
      };
    });
    assert.equal(r.cascadia, true);
    assert.equal(r.keys, true);
    assert.equal(r.a, 8 * 16 * 1200 / 2048);
    assert.equal(r.braille, r.a);
    assert.equal(r.keyWidth, r.a);
  });
});

test('tooltips: the delay, the warm hand-over, keyboard focus shows at once, a mouse click does not', async () => {
  await withKit({ clock: true }, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const row = m.el('div', { style: { display: 'flex', gap: '4px', padding: '40px' } },
        ['one', 'two'].map((n) => m.el('button', { id: n, 'aria-label': n, data: { ovTip: `${n} tip` }, style: { width: '60px', height: '30px' } })));
      document.body.append(row, m.el('button', { id: 'far', text: 'far', style: { marginTop: '200px' } }));
      ui.hydrate(document);
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    const shown = () => page.evaluate(() => [...document.querySelectorAll('.ov-tip')].filter((t) => !t.hidden).map((t) => t.textContent));
    const box = async (id) => page.evaluate((i) => { const r = document.getElementById(i).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; }, id);
    const one = await box('one'), two = await box('two'), far = await box('far');
    await page.mouse.move(one.x, one.y);
    await page.clock.runFor(349);
    assert.deepEqual(await shown(), []);
    await page.clock.runFor(1);
    assert.deepEqual(await shown(), ['one tip']);
    assert.equal(await page.evaluate(() => document.querySelector('.ov-tip:not([hidden])').dataset.side), 'below');
    await page.mouse.move(two.x, two.y);
    assert.deepEqual(await shown(), ['two tip'], 'at once from one to the next');
    await page.mouse.move(far.x, far.y);
    await page.clock.runFor(120);
    assert.deepEqual(await shown(), []);
    await page.clock.runFor(500);
    await page.mouse.move(one.x, one.y);
    await page.clock.runFor(100);
    assert.deepEqual(await shown(), [], 'cold again after 400 ms');
    await page.clock.runFor(250);
    assert.deepEqual(await shown(), ['one tip']);
    // A mouse click focuses without showing; Escape dismisses.
    await page.mouse.click(one.x, one.y);
    assert.deepEqual(await shown(), []);
    await page.mouse.move(far.x, far.y);
    await page.clock.runFor(1000);
    await page.keyboard.press('Tab');
    assert.deepEqual(await shown(), ['two tip'], 'tabbing shows at once');
    await page.keyboard.press('Escape');
    assert.deepEqual(await shown(), []);
    // A tip that says more than the name describes the button; one that only repeats it does not.
    const tipId = await page.evaluate(() => document.getElementById('two').getAttribute('aria-describedby'));
    assert.match(tipId, /^ov-tip-\d+$/);
    await page.evaluate(() => document.getElementById('two').setAttribute('data-ov-tip', ' TWO '));
    assert.equal(await page.evaluate(() => document.getElementById('two').getAttribute('aria-describedby')), null);
  });
});

test('widget behaviours: segmented theme group, inline rename, switch, tabs, tree type-ahead, menu keys and anchor toggle', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const events = [];
      for (const t of ['ov:segchange', 'ov:rename', 'ov:switch', 'ov:tabchange', 'ov:treeselect', 'ov:treeactivate']) document.addEventListener(t, (e) => events.push([t, JSON.stringify(e.detail, (k, v) => (v instanceof Element ? v.textContent : v))]));
      const out = {};
      // A theme group with "light" checked applies it at hydration, without a click.
      const seg = m.el('div', { role: 'radiogroup', data: { ovSeg: true, ovSegAxis: 'theme' } },
        m.el('button', { role: 'radio', 'aria-checked': 'false', data: { value: 'dark' }, text: 'Dark' }),
        m.el('button', { role: 'radio', 'aria-checked': 'true', data: { value: 'light' }, text: 'Light' }));
      document.body.append(seg);
      ui.hydrate(seg);
      out.themeAtHydration = document.documentElement.getAttribute('data-theme');
      seg.firstChild.click();
      out.themeAfterDark = document.documentElement.getAttribute('data-theme');

      const name = m.el('span', { data: { ovEdit: true }, text: 'alpha' });
      document.body.append(name);
      ui.hydrate(name);
      const rename = (text, key = 'Enter') => {
        name.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
        const input = name.querySelector('input');
        input.value = text;
        input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        return name.textContent;
      };
      out.rename = [rename('   '), rename('alpha'), rename('beta'), rename('gamma', 'Escape'), name.title];

      const sw = m.el('button', { data: { ovSwitch: true }, text: 'x' });
      document.body.append(sw);
      ui.hydrate(sw);
      sw.click();
      out.switch = [sw.getAttribute('role'), sw.getAttribute('aria-checked')];

      const tabs = m.tabs([{ id: 'a', label: 'A', selected: true }, { id: 'b', label: 'B' }]);
      document.body.append(tabs, m.tabPanel({ id: 'a' }), m.tabPanel({ id: 'b', hidden: true }));
      ui.hydrate(tabs);
      tabs.children[0].focus();
      tabs.children[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
      out.tabs = [document.getElementById('panel-a').hidden, document.getElementById('panel-b').hidden, tabs.children[1].tabIndex];

      const tree = m.el('div', { role: 'tree' }, ['red', 'green', 'rose', 'blue'].map((t) => m.el('div', { role: 'treeitem', text: t })));
      document.body.append(tree);
      ui.hydrate(tree);
      const rows = [...tree.children];
      out.tabStop = rows.map((r) => r.tabIndex);
      rows[0].click();
      const type = (k) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      type('r');
      out.afterR = document.activeElement.textContent;
      type('o');
      out.afterRo = document.activeElement.textContent;
      type('End');
      out.afterEnd = document.activeElement.textContent;

      const menu = m.menu([{ label: 'One' }, { label: 'Two', disabled: true }, { label: 'Three' }, { label: 'More', children: [{ label: 'Deep' }] }], { id: 'keys-menu' });
      const opener = m.el('button', { data: { ovMenuOpen: 'keys-menu' }, text: 'open' });
      document.body.append(opener, menu);
      ui.hydrate(document);
      opener.click();
      const key = (k) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      out.menuFirst = document.activeElement.textContent;
      key('ArrowDown');
      out.menuSkip = document.activeElement.textContent;
      key('ArrowDown');
      key('ArrowRight');
      out.menuSub = [document.activeElement.textContent, menu.querySelector('.ov-menu__sub').inert];
      key('ArrowLeft');
      out.menuBack = [document.activeElement.textContent, menu.querySelector('.ov-menu__sub').inert];
      out.events = events;
      return out;
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.equal(r.themeAtHydration, 'light');
    assert.equal(r.themeAfterDark, null);
    assert.deepEqual(r.rename, ['alpha', 'alpha', 'beta', 'beta', 'Double-click or press Enter to rename']);
    assert.deepEqual(r.switch, ['switch', 'true']);
    assert.deepEqual(r.tabs, [true, false, 0]);
    assert.deepEqual(r.tabStop, [0, -1, -1, -1]);
    assert.equal(r.afterR, 'rose', 'one letter searches from the next row');
    assert.equal(r.afterRo, 'rose', '"ro" searches from the current row');
    assert.equal(r.afterEnd, 'blue');
    assert.equal(r.menuFirst, 'One');
    assert.equal(r.menuSkip, 'Three', 'disabled items are skipped');
    assert.deepEqual(r.menuSub, ['Deep', false]);
    assert.deepEqual(r.menuBack, ['More▸', true]);
    const names = r.events.map(([t]) => t);
    assert.equal(names.filter((t) => t === 'ov:rename').length, 1, 'only a changed name is reported');
    assert.ok(names.includes('ov:segchange') && names.includes('ov:switch') && names.includes('ov:tabchange'));
  });

  // Pressing the anchor of an open menu closes it and does not reopen it.
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      document.body.append(m.el('button', { id: 'opener', data: { ovMenuOpen: 'tog' }, text: 'open', style: { margin: '50px' } }), m.menu([{ label: 'One' }], { id: 'tog' }));
      ui.hydrate(document);
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    await page.click('#opener');
    assert.equal(await page.evaluate(() => document.getElementById('tog').matches(':popover-open')), true);
    await page.click('#opener');
    assert.equal(await page.evaluate(() => document.getElementById('tog').matches(':popover-open')), false);
    // The popover's toggle event arrives as a task of its own.
    await page.waitForFunction(() => document.getElementById('opener').getAttribute('aria-expanded') === 'false');
  });
});

test('the twin blocks give the precomputed values where they apply', async () => {
  await withKit({}, async ({ page }) => {
    // Chromium has color-mix(), so the @supports blocks stay off; applied by hand they must
    // give exactly the twins.
    const css = ['tokens.css', 'skins.css'].map((f) => /\/\* twins:begin \*\/[\s\S]*?\{([\s\S]*)\}\s*\/\* twins:end \*\//.exec(kit.sheets[f])[1]).join('\n');
    const r = await page.evaluate((text) => {
      const active = CSS.supports('color', 'color-mix(in srgb, red 50%, blue)');
      const style = document.createElement('style');
      style.textContent = text;
      document.head.append(style);
      const root = document.documentElement;
      const read = (attrs) => {
        for (const a of ['data-theme', 'data-skin']) root.removeAttribute(a);
        for (const [k, v] of Object.entries(attrs)) root.setAttribute(k, v);
        const cs = getComputedStyle(root);
        return ['--waiting-bg', '--compacting', '--active-border'].map((n) => cs.getPropertyValue(n).trim());
      };
      return { active, dark: read({}), light: read({ 'data-theme': 'light' }), matrixLight: read({ 'data-theme': 'light', 'data-skin': 'matrix' }) };
    }, css);
    assert.equal(r.active, true);
    assert.deepEqual(r.dark, ['rgba(217, 162, 46, 0.18)', '#49a157', '#5b879a']);
    assert.deepEqual(r.light, ['#e0d6c2', '#368251', '#6a999d']);
    assert.deepEqual(r.matrixLight, ['rgba(217, 162, 46, 0.18)', '#45a253', '#2d7468']);
  });
});

test('tile grid, runner order and settings rail', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const events = [];
      for (const t of ['ov:tilepick', 'ov:runnerorder', 'ov:settingsnav']) document.addEventListener(t, (e) => events.push([t, e.detail]));
      const out = {};
      const grid = m.el('div', { data: { ovTilegrid: true }, role: 'radiogroup', style: { '--ov-tile-cols': '6' } },
        Array.from({ length: 10 }, (_, i) => m.el('button', { role: 'radio', 'aria-checked': String(i === 0), data: { id: `t${i}` }, text: String(i) })));
      document.body.append(grid);
      ui.hydrate(grid);
      const key = (k, init = {}) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...init }));
      grid.children[7].focus();
      key('ArrowDown');
      out.tile = [document.activeElement.textContent, grid.children[9].getAttribute('aria-checked')];

      const list = m.el('ul', { data: { ovRunnerOrder: true } }, ['a', 'b', 'c'].map((id) => m.el('li', { data: { ovRunnerId: id, ovRunnerName: id.toUpperCase() }, tabindex: '0', text: id })));
      document.body.append(list);
      ui.hydrate(list);
      list.children[0].focus();
      key('ArrowUp', { altKey: true, shiftKey: true });
      const second = list.querySelector('[data-ov-runner-id="b"]');
      second.focus();
      key('ArrowUp', { altKey: true, shiftKey: true });
      out.order = [...list.querySelectorAll('[data-ov-runner-id]')].map((n) => n.dataset.ovRunnerId);
      out.live = list.querySelector('.ov-runner-order__live').textContent;
      out.draggable = second.getAttribute('draggable');

      const shell = m.el('nav', { data: { ovSettingsshell: true, autocollapse: 'true' } },
        m.el('div', { class: 'ov-settingsshell__node ov-settingsshell__node--parent' },
          m.el('button', { class: 'ov-settingsshell__item', data: { id: 'general' }, text: 'General' }),
          m.el('div', { class: 'ov-settingsshell__sub' }, m.el('button', { class: 'ov-settingsshell__item', data: { id: 'look' }, text: 'Look' }))),
        m.el('div', { class: 'ov-settingsshell__node ov-settingsshell__node--parent' },
          m.el('button', { class: 'ov-settingsshell__item', data: { id: 'runner' }, text: 'Runner' })));
      document.body.append(shell);
      ui.hydrate(shell);
      shell.querySelector('[data-id="runner"]').click();
      shell.querySelector('[data-id="look"]').click();
      const nodes = shell.querySelectorAll('.ov-settingsshell__node--parent');
      out.rail = [nodes[0].classList.contains('ov-settingsshell__node--open'), nodes[1].classList.contains('ov-settingsshell__node--open'), shell.querySelector('.ov-settingsshell__item--active').dataset.id];
      out.events = events.map(([t, d]) => `${t} ${d.id ?? ''}${d.order ? ' ' + d.order.join('') : ''}`);
      out.zones = [ui.paneDropZone(0.2, 0.5), ui.paneDropZone(0.3, 0.5), ui.paneDropZone(0.5, 0.9)];
      return out;
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    assert.deepEqual(r.tile, ['9', 'true'], 'ArrowDown from the second tile of the last row stays on the last tile');
    assert.deepEqual(r.order, ['b', 'a', 'c'], 'the first runner does not move up; the second moves first');
    assert.equal(r.live, 'B moved to position 1 of 3');
    assert.equal(r.draggable, 'true');
    assert.deepEqual(r.rail, [true, false, 'look']);
    assert.deepEqual(r.zones, ['left', 'center', 'bottom']);
    assert.deepEqual(r.events, ['ov:tilepick t9', 'ov:runnerorder b bac', 'ov:settingsnav runner', 'ov:settingsnav look']);
  });
});
