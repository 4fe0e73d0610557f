// The application's own style sheet in Chromium, on the page frame with the kit's style sheets
// before it: where the notices over a pane's terminal sit, the attention badge's ring, and the wash of
// a working session's terminal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openKit, kitUrl, ORIGIN } from '../lib/kit-page.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function withApp(fn) {
  const k = await openKit(browser, { path: '/__test/app.html', viewport: { width: 1400, height: 800 } });
  try { return await fn(k); } finally { await k.context.close(); }
}

test('the restart notice hangs 8px below the top of the pane body, the ended notice 8px above its bottom, both 8px in at each side', async () => {
  await withApp(async ({ page }) => {
    const boxes = await page.evaluate(async (markupUrl) => {
      const m = await import(markupUrl);
      const body = m.el('div', { class: 'pane-body-wrap', style: { height: '500px', width: '600px' } }, m.el('div', { class: 'termhost' }));
      document.getElementById('viewport').replaceChildren(body);
      const place = (cls, tone) => {
        const n = m.notice({ title: 'A notice', body: 'One line.', tone, solid: true });
        n.classList.add(cls);
        body.append(n);
        return n;
      };
      const restart = place('restart-notice', 'accent');
      const ended = place('ended-notice', 'error');
      const b = body.getBoundingClientRect();
      const rel = (n) => {
        const r = n.getBoundingClientRect();
        return { top: r.top - b.top, bottom: b.bottom - r.bottom, left: r.left - b.left, right: b.right - r.right, height: r.height };
      };
      return { restart: rel(restart), ended: rel(ended) };
    }, kitUrl('markup.js'));
    assert.equal(boxes.restart.top, 8);
    assert.equal(boxes.ended.bottom, 8);
    for (const [name, box] of Object.entries(boxes)) {
      assert.deepEqual([box.left, box.right], [8, 8], name);
      assert.ok(box.height < 200, `${name} is as tall as what it says, not the body: ${box.height}px`);
    }
  });
});

test('the attention badge\'s ring breathes three times, 2.8s each, whenever the badge lights', async () => {
  await withApp(async ({ page }) => {
    const runs = await page.evaluate(async () => {
      const badge = document.createElement('button');
      badge.className = 'ombrel-badge';
      badge.hidden = true;
      badge.textContent = '1 waiting';
      document.getElementById('topbar').append(badge);
      const ring = () => document.getAnimations().filter((a) => a.effect?.target === badge && a.effect.pseudoElement === '::after')
        .map((a) => [a.animationName, a.effect.getTiming().iterations, a.effect.getTiming().duration, getComputedStyle(badge, '::after').animationTimingFunction]);
      const hidden = ring();
      badge.hidden = false;
      return { hidden, lit: ring() };
    });
    assert.deepEqual(runs, { hidden: [], lit: [['ombrel-breathe', 3, 2800, 'ease-in-out']] });
  });
});

test('a working or compacting session\'s terminal is washed with 5 % of its state colour; other states keep the renderer\'s ground', async () => {
  await withApp(async ({ page }) => {
    const looks = await page.evaluate(async () => {
      // The renderer's own ground is an inline colour on its scrolling element, as xterm.js sets it.
      const pane = (state) => {
        const p = document.createElement('div');
        p.className = 'ov-pane';
        p.dataset.state = state;
        p.innerHTML = '<div class="termhost"><div class="xterm"><div class="xterm-scrollable-element" style="background-color: rgb(12, 14, 17)"></div></div></div>';
        document.getElementById('viewport').append(p);
        return getComputedStyle(p.querySelector('.xterm-scrollable-element'));
      };
      const probe = document.createElement('div');
      document.body.append(probe);
      const five = (token) => {
        probe.style.color = `color-mix(in srgb, var(${token}) 5%, transparent)`;
        return getComputedStyle(probe).color;
      };
      const out = {};
      for (const state of ['working', 'running', 'compacting', 'waiting', 'idle', 'dead']) {
        const s = pane(state);
        out[state] = { image: s.backgroundImage, ground: s.backgroundColor };
      }
      return { out, working: five('--working'), compacting: five('--compacting') };
    });
    const wash = (c) => `linear-gradient(${c}, ${c})`;
    assert.deepEqual(looks.out, {
      working: { image: wash(looks.working), ground: 'rgb(12, 14, 17)' },
      running: { image: wash(looks.working), ground: 'rgb(12, 14, 17)' },
      compacting: { image: wash(looks.compacting), ground: 'rgb(12, 14, 17)' },
      waiting: { image: 'none', ground: 'rgb(12, 14, 17)' },
      idle: { image: 'none', ground: 'rgb(12, 14, 17)' },
      dead: { image: 'none', ground: 'rgb(12, 14, 17)' },
    });
  });
});

test('the terminal renderer\'s own scrollbar is 8px at the right edge, its slider 38 % of the text colour, 60 % when pointed at', async () => {
  await withApp(async ({ page }) => {
    await page.addStyleTag({ url: `${ORIGIN}/node_modules/@xterm/xterm/css/xterm.css` });
    await page.addScriptTag({ url: `${ORIGIN}/node_modules/@xterm/xterm/lib/xterm.js` });
    const colours = await page.evaluate(async () => {
      const host = document.createElement('div');
      host.className = 'termhost';
      host.style.cssText = 'flex: none; width: 600px; height: 240px;';
      document.getElementById('viewport').replaceChildren(host);
      const term = new window.Terminal({ rows: 10, cols: 60, scrollback: 500 });
      term.open(host);
      await new Promise((done) => term.write(Array.from({ length: 200 }, (_, i) => `line ${i}`).join('\r\n'), done));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const probe = document.createElement('div');
      document.body.append(probe);
      const mix = (pc) => { probe.style.color = `color-mix(in srgb, var(--fg) ${pc}%, transparent)`; return getComputedStyle(probe).color; };
      return { rest: mix(38), hover: mix(60) };
    });
    const look = () => page.evaluate(() => {
      const area = document.querySelector('.termhost .xterm-scrollable-element').getBoundingClientRect();
      const bar = document.querySelector('.termhost .xterm-scrollable-element > .scrollbar.vertical');
      const slider = bar.querySelector('.slider');
      const b = bar.getBoundingClientRect();
      const s = slider.getBoundingClientRect();
      return { bar: [Math.round(b.width), Math.round(area.right - b.right)], slider: [Math.round(s.width), Math.round(s.left - b.left), s.height > 0], colour: getComputedStyle(slider).backgroundColor };
    });
    assert.deepEqual(await look(), { bar: [8, 0], slider: [8, 0, true], colour: colours.rest });
    const s = await page.locator('.termhost .scrollbar.vertical > .slider').boundingBox();
    await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2, { steps: 3 });
    await page.waitForFunction((want) => getComputedStyle(document.querySelector('.termhost .scrollbar.vertical > .slider')).backgroundColor === want, colours.hover);
  });
});
