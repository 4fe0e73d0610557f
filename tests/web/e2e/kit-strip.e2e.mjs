// The view strip, the runner tabs' "New session" region and the empty pane's panels in
// Chromium, driven by real pointer, wheel and key input: what each sends, the menus, the
// reordering by drag, the wheel's glide, keyboard focus brought into view, and the lighting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openKit, kitUrl } from '../lib/kit-page.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const URLS = [kitUrl('ui.js'), kitUrl('markup.js')];
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });

async function withKit(opts, fn) {
  const k = await openKit(browser, opts);
  try { return await fn(k); } finally { await k.context.close(); }
}

// A strip of the settings tab, the direct view and `free` free views, `width` px wide, with
// every strip event recorded in window.__events.
async function strip(page, { free = 3, width = 900 } = {}) {
  await page.evaluate(async ([[uiUrl, markupUrl], n, w]) => {
    const ui = await import(uiUrl);
    const m = await import(markupUrl);
    const specs = [
      { id: 'settings', kind: 'settings', name: 'Settings' },
      { id: 'direct', kind: 'direct', selected: true, layout: { state: 'working' } },
      ...Array.from({ length: n }, (_, i) => ({ id: `ws${i + 1}`, kind: 'free', name: `View ${i + 1}`, colour: 'var(--view-1)', layout: { dir: 'row', children: [{ state: 'waiting' }, { empty: true }] } })),
    ];
    const s = m.views(specs);
    s.style.width = `${w}px`;
    document.getElementById('stage').append(s);
    ui.hydrate(s);
    window.__events = [];
    for (const type of ['ov:viewadd', 'ov:viewclose', 'ov:viewreorder', 'ov:tabchange', 'ov:viewaction']) {
      document.addEventListener(type, (e) => window.__events.push([type, e.detail]));
    }
    window.__strip = s;
    window.__m = m;
    window.__ui = ui;
  }, [URLS, free, width]);
}
const events = (page) => page.evaluate(() => window.__events.splice(0));
const box = async (page, sel) => (await page.locator(sel).boundingBox());
// The menu's position against the one expected, to the pixel (layout positions are fractional).
const near = (got, want) => got.every((g, i) => Math.abs(parseFloat(g) - want[i]) <= 1);
const menuAt = (page, sel) => page.$eval(sel, (m) => [m.style.getPropertyValue('--ov-menu-x'), m.style.getPropertyValue('--ov-menu-y')]);
const selected = (page) => page.$eval('[data-ov-views] [aria-selected="true"]', (t) => t.dataset.viewId);
// Watches for the next `type` event on the strip (or the document) and gives whether its
// default was prevented. The listener is in place before the input that fires it: an
// evaluate left running while the input is sent can be run after that input.
async function nextEvent(page, type, { onStrip = false } = {}) {
  await page.evaluate(([t, s]) => {
    window.__next = undefined;
    (s ? window.__strip : document).addEventListener(t, (e) => setTimeout(() => { window.__next = e.defaultPrevented; }, 0), { once: true });
  }, [type, onStrip]);
  return async () => {
    await waitFor(page, () => window.__next !== undefined);
    return page.evaluate(() => window.__next);
  };
}

test('clicks: add, close, choosing a tab with its light, the options button', async () => {
  await withKit({}, async ({ page }) => {
    await strip(page);
    await page.click('.ov-views__add');
    await page.click('#tab-settings .ov-view__close');
    assert.deepEqual(await events(page), [['ov:viewadd', {}], ['ov:viewclose', { id: 'settings' }]]);
    assert.equal(await selected(page), 'direct', 'the close control selects nothing');

    // A pointer click on an unselected tab selects it and lights it where it was clicked.
    const b = await box(page, '#tab-ws2');
    await page.mouse.click(b.x + 10, b.y + b.height / 2);
    assert.deepEqual(await events(page), [['ov:tabchange', { id: 'ws2' }]]);
    const lit = await page.evaluate(() => {
      const tab = document.getElementById('tab-ws2');
      const glow = window.__strip.querySelector('.ov-views__glow');
      return {
        lighting: tab.classList.contains('ov-view--lighting'), px: tab.style.getPropertyValue('--ov-view-px'),
        frame: getComputedStyle(tab, '::before').animationName, selected: tab.getAttribute('aria-selected'), tabindex: tab.tabIndex,
        glow: glow && { run: glow.classList.contains('ov-views__glow--run'), anim: getComputedStyle(glow).animationName, w: glow.style.getPropertyValue('--ov-glow-w'), l: glow.style.getPropertyValue('--ov-glow-l') },
      };
    });
    assert.equal(lit.lighting, true);
    assert.ok(Math.abs(parseFloat(lit.px) - 10) <= 1, lit.px);
    assert.equal(lit.frame, 'ov-view-light');
    assert.deepEqual([lit.selected, lit.tabindex], ['true', 0]);
    assert.equal(lit.glow.run, true);
    assert.equal(lit.glow.anim, 'ov-views-glow');
    assert.equal(lit.glow.w, '900px');
    assert.ok(Math.abs(parseFloat(lit.glow.l) - (b.x - (await box(page, '[data-ov-views]')).x)) <= 1, lit.glow.l);
    // The frames themselves, each read on the paused animation: the frame starts as a 56px
    // piece of the top edge around the click in the lit colour, widens along the top, opens
    // to the whole frame and settles into the frame colour; the glow runs from the tab's
    // extent to the band, 0.9 at 60%, then out.
    const frames = await page.evaluate(() => {
      const tab = document.getElementById('tab-ws2');
      const glow = window.__strip.querySelector('.ov-views__glow');
      const cv = document.createElement('canvas');
      cv.width = 1;
      cv.height = 1;
      const cx = cv.getContext('2d', { willReadFrequently: true });
      const rgb = (c) => { cx.clearRect(0, 0, 1, 1); cx.fillStyle = '#000'; cx.fillStyle = c; cx.fillRect(0, 0, 1, 1); return [...cx.getImageData(0, 0, 1, 1).data.slice(0, 3)]; };
      const probe = document.createElement('i');
      probe.style.color = 'var(--view-frame)';
      tab.append(probe);
      const frameColour = rgb(getComputedStyle(probe).color);
      probe.remove();
      const litColour = rgb(getComputedStyle(tab, '::before').color);
      const sample = (node, pseudo, name, props) => {
        const a = node.getAnimations({ subtree: true }).find((x) => x.animationName === name);
        a.pause();
        const ms = a.effect.getComputedTiming().duration;
        const out = {};
        for (const f of [0, 0.45, 0.6, 0.75, 1]) {
          a.currentTime = f * ms;
          const cs = getComputedStyle(node, pseudo);
          out[f] = Object.fromEntries(props.map((p) => [p, p.endsWith('Color') ? rgb(cs[p]) : cs[p]]));
        }
        a.finish();
        return out;
      };
      return {
        tab: sample(tab, '::before', 'ov-view-light', ['opacity', 'clipPath', 'borderTopColor', 'borderLeftColor']),
        glow: sample(glow, null, 'ov-views-glow', ['opacity', 'clipPath']),
        litColour, frameColour, px: parseFloat(tab.style.getPropertyValue('--ov-view-px')),
        l: glow.style.getPropertyValue('--ov-glow-l'), r: glow.style.getPropertyValue('--ov-glow-r'),
      };
    });
    const { tab: tf, glow: gf, litColour, frameColour, px } = frames;
    assert.notDeepEqual(litColour, frameColour);
    assert.equal(tf[0].clipPath, `inset(0px calc(100% - ${px + 28}px) calc(100% - 2px) ${px - 28}px)`);
    assert.equal(tf[0.45].clipPath, 'inset(0px 0px calc(100% - 2px))');
    assert.deepEqual([tf[0.75].clipPath, tf[1].clipPath], ['inset(0px)', 'inset(0px)']);
    for (const f of [0, 0.45, 0.75]) assert.deepEqual([tf[f].opacity, tf[f].borderTopColor, tf[f].borderLeftColor], ['1', litColour, litColour], `frame at ${f}`);
    assert.deepEqual([tf[1].opacity, tf[1].borderTopColor, tf[1].borderLeftColor], ['1', frameColour, frameColour]);
    assert.deepEqual([gf[0].opacity, gf[0].clipPath], ['0.6', `inset(0px ${frames.r} 0px ${frames.l})`]);
    assert.equal(gf[0.6].opacity, '0.9');
    assert.ok(parseFloat(gf[1].opacity) < 0.001 && gf[1].clipPath.match(/[\d.e-]+px/g).every((v) => Math.abs(parseFloat(v)) < 0.01), JSON.stringify(gf[1]));
    // The class goes when its animation has played.
    await waitFor(page, () => !document.getElementById('tab-ws2').classList.contains('ov-view--lighting'));
    // A click on the selected tab sends the change again but does not light it.
    await page.mouse.click(b.x + 10, b.y + b.height / 2);
    assert.equal(await page.evaluate(() => document.getElementById('tab-ws2').classList.contains('ov-view--lighting')), false);
    await events(page);

    // The options button of an unselected tab selects the tab first; of the selected one it
    // opens the tab's menu under it, and a second click closes it.
    await page.hover('#tab-ws1');
    await page.click('#tab-ws1 .ov-view__menu');
    assert.deepEqual(await events(page), [['ov:tabchange', { id: 'ws1' }]]);
    assert.equal(await page.evaluate(() => document.querySelector('#tab-ws1 .ov-menu').matches(':popover-open')), false);
    await page.click('#tab-ws1 .ov-view__menu');
    await waitFor(page, () => document.querySelector('#tab-ws1 .ov-menu').matches(':popover-open'));
    const opts = await box(page, '#tab-ws1 .ov-view__menu');
    const at = await menuAt(page, '#tab-ws1 .ov-menu');
    assert.ok(near(at, [opts.x, opts.y + opts.height + 4]), String(at));
    assert.equal(await page.$eval('#tab-ws1 .ov-view__menu', (b2) => b2.getAttribute('aria-expanded')), 'true');
    // Choosing an item sends its action and selects nothing.
    await page.click('#tab-ws1 .ov-menu .ov-menu__item >> text=All panes');
    assert.deepEqual(await events(page), [['ov:viewaction', { id: 'ws1', action: 'adopt' }]]);
    await page.click('#tab-ws1 .ov-view__menu');
    await waitFor(page, () => document.querySelector('#tab-ws1 .ov-menu').matches(':popover-open'));
    await page.click('#tab-ws1 .ov-view__menu');
    await waitFor(page, () => !document.querySelector('#tab-ws1 .ov-menu').matches(':popover-open'));
    assert.deepEqual(await events(page), []);
  });
});

test('context menus at the pointer and from the keyboard; arrows, Home and End', async () => {
  await withKit({}, async ({ page }) => {
    await strip(page);
    const isOpen = (id) => page.evaluate((i) => document.querySelector(`#tab-${i} .ov-menu`).matches(':popover-open'), id);
    const b = await box(page, '#tab-ws3');
    await page.mouse.click(b.x + 20, b.y + 5, { button: 'right' });
    assert.equal(await isOpen('ws3'), true);
    const at = await menuAt(page, '#tab-ws3 .ov-menu');
    assert.ok(near(at, [b.x + 20 - 3, b.y + 5 - 3]), String(at));
    assert.equal(await selected(page), 'direct', 'a context menu selects nothing');
    // A right-click over the open menu is swallowed: the page's own menu does not come.
    const item = await box(page, '#tab-ws3 .ov-menu .ov-menu__item >> nth=0');
    const swallowed = await nextEvent(page, 'contextmenu');
    await page.mouse.click(item.x + 5, item.y + 5, { button: 'right' });
    assert.equal(await swallowed(), true);
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.querySelector('#tab-ws3 .ov-menu').matches(':popover-open'));
    // A fixed tab has no menu.
    await page.click('#tab-direct', { button: 'right' });
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.ov-menu')].some((m) => m.matches(':popover-open'))), false);

    // Keys on the focused tab: the arrows wrap, Home and End, each move selects.
    await page.focus('#tab-direct');
    await events(page);
    const walk = [];
    for (const key of ['ArrowRight', 'ArrowRight', 'End', 'ArrowRight', 'ArrowLeft', 'Home']) {
      await page.keyboard.press(key);
      walk.push([await selected(page), await page.evaluate(() => document.activeElement.dataset.viewId)]);
    }
    assert.deepEqual(walk, [['ws1', 'ws1'], ['ws2', 'ws2'], ['ws3', 'ws3'], ['settings', 'settings'], ['ws3', 'ws3'], ['settings', 'settings']]);
    assert.deepEqual((await events(page)).map(([type, d]) => `${type}:${d.id}`), ['ov:tabchange:ws1', 'ov:tabchange:ws2', 'ov:tabchange:ws3', 'ov:tabchange:settings', 'ov:tabchange:ws3', 'ov:tabchange:settings']);
    // No light for a keyboard choice.
    assert.equal(await page.evaluate(() => !!document.querySelector('.ov-view--lighting')), false);

    // Shift+F10 opens the focused tab's menu 8 px right of its left edge and 4 px below it.
    await page.keyboard.press('End');
    await page.keyboard.press('Shift+F10');
    const t = await box(page, '#tab-ws3');
    assert.equal(await isOpen('ws3'), true);
    const kb = await menuAt(page, '#tab-ws3 .ov-menu');
    assert.ok(near(kb, [t.x + 8, t.y + t.height + 4]), String(kb));
    // Keys inside the menu are the menu's: ArrowDown moves within it and leaves the tabs alone.
    await page.keyboard.press('ArrowDown');
    assert.equal(await selected(page), 'ws3');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ov-menu__item')), true);
  });
});

test('dragging a free tab: the marks, the drop, and drops that would not move it', async () => {
  await withKit({}, async ({ page }) => {
    await strip(page, { free: 4 });
    const drag = async (from, to, fx, { hold } = {}) => {
      const a = await box(page, `#tab-${from} .ov-view__thumb`);
      const b = typeof to === 'string' ? await box(page, `#tab-${to}`) : to;
      await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + a.width / 2 + 6, a.y + a.height / 2, { steps: 3 });
      await page.mouse.move(b.x + b.width * fx, b.y + b.height / 2, { steps: 6 });
      // A move that enters a new element sends "dragenter" only; one more sends "dragover".
      await page.mouse.move(b.x + b.width * fx + 1, b.y + b.height / 2);
      const marks = await page.evaluate(() => ({
        before: [...document.querySelectorAll('.ov-view--reorder-before')].map((n) => n.dataset.viewId),
        after: [...document.querySelectorAll('.ov-view--reorder-after')].map((n) => n.dataset.viewId),
        dragging: [...document.querySelectorAll('.ov-view--dragging')].map((n) => n.dataset.viewId),
      }));
      if (hold) await hold();
      await page.mouse.up();
      return marks;
    };
    // Onto the right half of ws3: it now stands before ws4.
    let marks = await drag('ws1', 'ws3', 0.75);
    assert.deepEqual(marks, { before: [], after: ['ws3'], dragging: ['ws1'] });
    assert.deepEqual(await events(page), [['ov:viewreorder', { id: 'ws1', beforeId: 'ws4' }]]);
    // Onto the left half of ws1.
    marks = await drag('ws4', 'ws1', 0.25);
    assert.deepEqual(marks.before, ['ws1']);
    assert.deepEqual(await events(page), [['ov:viewreorder', { id: 'ws4', beforeId: 'ws1' }]]);
    // Past the last free tab: the end.
    const add = await box(page, '.ov-views__add');
    marks = await drag('ws2', { x: add.x, y: add.y, width: add.width, height: add.height }, 0.5);
    assert.deepEqual(marks.after, ['ws4']);
    assert.deepEqual(await events(page), [['ov:viewreorder', { id: 'ws2', beforeId: null }]]);
    // Its own right half, and the left half of the tab right after it, move nothing: no mark,
    // no event.
    marks = await drag('ws2', 'ws2', 0.75);
    assert.deepEqual([marks.before, marks.after], [[], []]);
    marks = await drag('ws2', 'ws3', 0.25);
    assert.deepEqual([marks.before, marks.after], [[], []]);
    // A fixed tab is not a place among the free ones.
    marks = await drag('ws2', 'direct', 0.25);
    assert.deepEqual([marks.before, marks.after], [[], []]);
    assert.deepEqual(await events(page), []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ov-view--dragging, .ov-view--reorder-before, .ov-view--reorder-after').length), 0);
  });
});

test('the wheel glides the band; keyboard focus and a reveal bring a tab into view', async () => {
  await withKit({}, async ({ page }) => {
    await strip(page, { free: 12, width: 320 });
    const scroll = () => page.evaluate(() => window.__strip.scrollLeft);
    const b = await box(page, '[data-ov-views]');
    await page.mouse.move(b.x + 100, b.y + b.height / 2);
    // Recorded every frame while it glides.
    await page.evaluate(() => { window.__trail = []; const s = window.__strip; const rec = () => { window.__trail.push(s.scrollLeft); if (window.__trail.length < 400) requestAnimationFrame(rec); }; requestAnimationFrame(rec); });
    await page.mouse.wheel(0, 100);
    await waitFor(page, () => window.__strip.scrollLeft === 100);
    const trail = await page.evaluate(() => window.__trail.filter((x, i, a) => i === 0 || x !== a[i - 1]));
    assert.ok(trail.length >= 5, `it glides over several frames: ${trail}`);
    assert.ok(trail.every((x, i) => i === 0 || x > trail[i - 1]), `steadily: ${trail}`);
    // The steps shrink as it nears the target.
    assert.ok(trail[2] - trail[1] > trail.at(-1) - trail.at(-2), `${trail}`);
    // With Ctrl held, or at the end already, the wheel is not taken.
    const ctrl = await nextEvent(page, 'wheel', { onStrip: true });
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, 100);
    await page.keyboard.up('Control');
    assert.equal(await ctrl(), false);
    await page.mouse.wheel(0, -400);
    await waitFor(page, () => window.__strip.scrollLeft === 0);
    const atStart = await nextEvent(page, 'wheel', { onStrip: true });
    await page.mouse.wheel(0, -50);
    assert.equal(await atStart(), false);

    // Walking the tabs by keyboard keeps the focused tab at least 16 px inside the band.
    await page.focus('#tab-direct');
    for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowRight');
    await waitFor(page, () => {
      const s = window.__strip.getBoundingClientRect();
      const t = document.activeElement.getBoundingClientRect();
      return t.right <= s.right - 16 + 0.5 && t.left >= s.left + 16 - 0.5;
    });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.viewId), 'ws8');
    // A focus by a press does not move the band. The walk's glide ends first (its last
    // steps are 1 px a frame), and the band is watched for a few frames after the press,
    // since a reveal would glide from the next frame on.
    const settled = () => page.evaluate(() => new Promise((res) => {
      const s = window.__strip;
      // A band still moving after 600 frames gives NaN, which fails the checks below.
      let last = s.scrollLeft, same = 0, frames = 0;
      const look = () => {
        if (s.scrollLeft === last) same++; else { same = 0; last = s.scrollLeft; }
        if (same >= 5) res(last); else if (++frames > 600) res(NaN); else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    assert.ok(await settled() > 0);
    await page.evaluate(() => { window.__strip.scrollLeft = 0; });
    // The tab cut by the band's right edge: a reveal would scroll it 16 px inside.
    const cut = await page.evaluate(() => {
      const s = window.__strip.getBoundingClientRect();
      const t = [...window.__strip.querySelectorAll('[role="tab"]')].find((n) => { const r = n.getBoundingClientRect(); return r.right > s.right - 16 && r.left < s.right - 12; });
      const r = t.getBoundingClientRect();
      return { id: t.id, x: r.left + 6, y: r.top + 4 };
    });
    await page.mouse.click(cut.x, cut.y);
    assert.equal(await page.evaluate(() => document.activeElement.id), cut.id);
    assert.equal(await settled(), 0);
    // A tab selected from outside is revealed by the update's "ov:viewreveal".
    await page.evaluate(() => {
      const specs = [...window.__strip.querySelectorAll('[role="tab"]')].map((t) => ({ id: t.dataset.viewId, kind: t.classList.contains('ov-view--free') ? 'free' : t.classList.contains('ov-view--direct') ? 'direct' : 'settings', selected: t.dataset.viewId === 'ws12' }));
      window.__m.Views.update(window.__strip, specs);
    });
    await waitFor(page, () => {
      const s = window.__strip.getBoundingClientRect();
      const t = document.getElementById('tab-ws12').getBoundingClientRect();
      return t.right <= s.right - 16 + 0.5;
    });
  });
});

test('with reduced motion the wheel jumps and nothing lights', async () => {
  await withKit({ reducedMotion: 'reduce' }, async ({ page }) => {
    await strip(page, { free: 12, width: 320 });
    const b = await box(page, '[data-ov-views]');
    await page.mouse.move(b.x + 100, b.y + b.height / 2);
    await page.mouse.wheel(0, 3 * 16);
    await waitFor(page, () => window.__strip.scrollLeft === 48);
    const t = await box(page, '#tab-ws1');
    await page.mouse.click(t.x + 5, t.y + 5);
    assert.equal(await page.evaluate(() => !!document.querySelector('.ov-view--lighting, .ov-views__glow--run')), false);
    assert.equal(await selected(page), 'ws1');
  });
});

test('hovering an unselected tab follows the pointer for its light', async () => {
  await withKit({}, async ({ page }) => {
    await strip(page);
    const t = await box(page, '#tab-ws1');
    await page.mouse.move(t.x + 7, t.y + 4);
    await page.mouse.move(t.x + 31, t.y + 4);
    await waitFor(page, () => document.getElementById('tab-ws1').style.getPropertyValue('--ov-view-px') === '31px');
    assert.equal(await page.$eval('#tab-ws1', (n) => getComputedStyle(n, '::after').opacity), '1');
  });
});

test('runner tabs: the New session region opens, closes on Escape and on a tab change', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const picker = m.menu([{ label: 'one' }], { id: 'inner-menu' });
      const opener = m.el('button', { type: 'button', class: 'inner-opener', data: { ovMenuOpen: 'inner-menu' }, text: 'pick' });
      const wrap = m.runnerTabs({
        rid: 'r7', active: 'running',
        tabs: [{ name: 'running', label: 'Running', empty: 'No active sessions.' }, { name: 'open', label: 'Open' }],
        newSession: { panel: m.el('div', {}, m.el('input', { class: 'folder' }), opener, picker) },
      });
      document.getElementById('stage').append(wrap);
      ui.hydrate(wrap);
      window.__events = [];
      for (const type of ['ov:newsession', 'ov:tabchange']) document.addEventListener(type, (e) => window.__events.push([type, e.detail]));
    }, URLS);
    const state = () => page.evaluate(() => {
      const w = document.querySelector('.ov-rtabs-wrap');
      return [w.classList.contains('ov-rtabs-wrap--new'), w.querySelector('.ov-rtabs__new').getAttribute('aria-expanded'), w.querySelector('.ov-rtabs__newregion').hidden,
        [...w.querySelectorAll('.ov-rtabs__panel')].filter((p) => !p.hidden).map((p) => p.id)];
    });
    await page.click('.ov-rtabs__new');
    assert.deepEqual(await state(), [true, 'true', false, []]);
    // Escape on a menu open inside the region is the menu's; the next one closes the region and
    // the focus goes back to the plus.
    await page.click('.inner-opener');
    await waitFor(page, () => document.getElementById('inner-menu').matches(':popover-open'));
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.getElementById('inner-menu').matches(':popover-open'));
    assert.equal((await state())[0], true);
    await page.focus('.ov-rtabs__newregion .folder');
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), [false, 'false', true, ['rtabpanel-r7-running']]);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ov-rtabs__new')), true);
    // The empty tab's own button opens it too; Escape on the plus closes it.
    await page.click('.ov-rtabs__empty button');
    assert.equal((await state())[0], true);
    await page.focus('.ov-rtabs__new');
    await page.keyboard.press('Escape');
    assert.equal((await state())[0], false);
    // A tab change closes it.
    await page.click('.ov-rtabs__new');
    await page.click('#rtab-r7-open');
    assert.deepEqual(await state(), [false, 'false', true, ['rtabpanel-r7-open']]);
    assert.deepEqual(await page.evaluate(() => window.__events), [
      ['ov:newsession', { rid: 'r7', open: true }], ['ov:newsession', { rid: 'r7', open: false }],
      ['ov:newsession', { rid: 'r7', open: true }], ['ov:newsession', { rid: 'r7', open: false }],
      ['ov:newsession', { rid: 'r7', open: true }], ['ov:newsession', { rid: 'r7', open: false }], ['ov:tabchange', { id: 'rtab-r7-open' }],
    ]);
  });
});

test('runner tabs drawn anew while the region closes: the focus goes to the new plus', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const make = (open) => m.runnerTabs({ rid: 'r8', active: 'running', tabs: [{ name: 'running', label: 'Running' }], newSession: { open, panel: m.el('input', { class: 'folder' }) } });
      const host = document.getElementById('stage');
      host.append(make(true));
      ui.hydrate(host);
      // As the application does: the closing is drawn on the next frame from new markup.
      document.addEventListener('ov:newsession', (e) => requestAnimationFrame(() => { host.replaceChildren(make(e.detail.open)); ui.hydrate(host); }));
    }, URLS);
    await page.focus('.folder');
    await page.keyboard.press('Escape');
    await waitFor(page, () => document.activeElement?.classList.contains('ov-rtabs__new') && document.activeElement.isConnected
      && !document.querySelector('.ov-rtabs-wrap').classList.contains('ov-rtabs-wrap--new'));
  });
});

test('empty pane: panels by keyboard, the session list, Escape, and the one-machine menu', async () => {
  await withKit({}, async ({ page, console: lines }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const pane = m.emptyPane({
        paneId: 'p9', runners: [{ rid: 'a', label: 'alpha', conn: 'open' }],
        newSession: { open: false, panel: m.el('div', {}, m.el('input', { class: 'first' })) },
        openSession: { open: false, items: [{ key: 'a\n1', name: 'one' }, { key: 'a\n2', name: 'two' }, { key: 'a\n3', name: 'three' }] },
      });
      stage.append(pane);
      ui.hydrate(stage);
      window.__events = [];
      for (const type of ['ov:panepanel', 'ov:panepick']) document.addEventListener(type, (e) => window.__events.push([type, e.detail]));
    }, URLS);
    const ev = () => page.evaluate(() => window.__events.splice(0));
    const focusKey = () => page.evaluate(() => document.activeElement.dataset.key ?? document.activeElement.className);
    // Enter on the "open" toggle opens the list and focuses its first option.
    await page.focus('[data-ov-pane-toggle="open"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(await ev(), [['ov:panepanel', { paneId: 'p9', panel: 'open', open: true }]]);
    assert.equal(await page.$eval('.ov-emptypane', (n) => n.classList.contains('ov-emptypane--panel')), true);
    assert.equal(await focusKey(), 'a\n1');
    for (const key of ['ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'Home', 'End']) await page.keyboard.press(key);
    assert.equal(await focusKey(), 'a\n3');
    assert.deepEqual(await page.$$eval('[role="option"]', (os) => os.map((o) => [o.tabIndex, o.getAttribute('aria-selected')])),
      [[-1, 'false'], [-1, 'false'], [0, 'true']]);
    await page.keyboard.press('Enter');
    assert.deepEqual(await ev(), [['ov:panepick', { paneId: 'p9', key: 'a\n3' }]]);
    // Escape closes it and gives the focus back to its toggle.
    await page.keyboard.press('Escape');
    assert.deepEqual(await ev(), [['ov:panepanel', { paneId: 'p9', panel: 'open', open: false }]]);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.ovPaneToggle, document.querySelector('[data-ov-pane-panel="open"]').hidden,
      document.querySelector('.ov-emptypane').classList.contains('ov-emptypane--panel')]), ['open', true, false]);
    // Reopened, it comes back to the current option; a click picks.
    await page.keyboard.press('Space');
    assert.equal(await focusKey(), 'a\n3');
    await page.click('[role="option"] >> text=two');
    // The new-session panel by keyboard closes the other and takes the focus.
    await page.focus('[data-ov-pane-toggle="new"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(await ev(), [
      ['ov:panepanel', { paneId: 'p9', panel: 'open', open: true }], ['ov:panepick', { paneId: 'p9', key: 'a\n2' }],
      ['ov:panepanel', { paneId: 'p9', panel: 'open', open: false }], ['ov:panepanel', { paneId: 'p9', panel: 'new', open: true }],
    ]);
    assert.equal(await focusKey(), 'first');
    // Opened by a press, it leaves the focus alone.
    await page.click('[data-ov-pane-toggle="new"]');
    await page.click('[data-ov-pane-toggle="open"]');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.ovPaneToggle), 'open');
    // With one machine its button is hidden and still names a menu that exists.
    assert.deepEqual(lines.filter((l) => /found no popover/.test(l.text)), []);
  });
});

test('a free view\'s options button and menu are named after the view; a view without a name has "View options"', async () => {
  await withKit({}, async ({ page }) => {
    const names = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const read = (s) => [...s.querySelectorAll('.ov-view--free')].map((t) => [t.querySelector('.ov-view__menu').getAttribute('aria-label'), t.querySelector('.ov-menu__list').getAttribute('aria-label')]);
      const specs = [{ id: 'a', kind: 'free', name: '' }, { id: 'b', kind: 'free', name: 'Work' }, { id: 'c', kind: 'free' }];
      const s = m.views(specs);
      document.getElementById('stage').append(s);
      const out = { built: read(s) };
      m.Views.update(s, [{ id: 'a', kind: 'free', name: 'Logs' }, { id: 'b', kind: 'free', name: '  ' }, { id: 'c', kind: 'free' }]);
      out.renamed = read(s);
      const cs = m.views(specs, { labels: { viewOptions: 'Možnosti pohledu', options: 'Možnosti pohledu {name}' } });
      out.labelled = read(cs);
      m.Views.update(cs, [{ id: 'a', kind: 'free', name: 'Práce' }]);
      out.labelledRenamed = read(cs)[0];
      return out;
    }, URLS);
    assert.deepEqual(names.built, [['View options', 'View options'], ['Work options', 'Work options'], ['View options', 'View options']]);
    assert.deepEqual(names.renamed, [['Logs options', 'Logs options'], ['View options', 'View options'], ['View options', 'View options']]);
    assert.deepEqual(names.labelled, [['Možnosti pohledu', 'Možnosti pohledu'], ['Možnosti pohledu Work', 'Možnosti pohledu Work'], ['Možnosti pohledu', 'Možnosti pohledu']]);
    assert.deepEqual(names.labelledRenamed, ['Možnosti pohledu Práce', 'Možnosti pohledu Práce']);
  });
});
