// The kit's smaller looks in Chromium, on markup the builders make: the pixel layer of the mark
// that fits the device, a live edition tile, an unread pane head in its state's colour, view
// tags that grow when they can be activated, the wash of a working session's terminal, the
// view tabs' thumbnail ink, the fill of the row under the keyboard cursor, the unreachable
// state's own colour, and the console mark and the labelled type mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kitBrowser, kitUrl } from '../lib/kit-page.mjs';

const withKit = kitBrowser();
const URLS = [kitUrl('ui.js'), kitUrl('markup.js')];

test('the mark shows the pixel layer that fits the device: 1x at 1 and 2, 125 % at 1.25, the vector otherwise', async () => {
  for (const [scale, size, want] of [[1, 16, 'ov-mark__px--16'], [2, 20, 'ov-mark__px--20'], [1, 32, 'ov-mark__px--32'],
    [1.25, 16, 'ov-mark__px--16-1-25'], [1.25, 32, 'vector'], [1.5, 16, 'vector'], [1, 24, 'vector']]) {
    await withKit({ deviceScaleFactor: scale }, async ({ page }) => {
      const shown = await page.evaluate(async ([markupUrl, sz]) => {
        const m = await import(markupUrl);
        const mk = m.mark({ size: sz });
        document.getElementById('stage').append(mk);
        const vector = [...mk.children].filter((c) => c.matches('.ov-mark__h, .ov-mark__dot'));
        const vis = (n) => getComputedStyle(n).display !== 'none';
        const layers = [...mk.querySelectorAll(':scope > .ov-mark__px')].filter(vis).map((n) => [...n.classList].find((c) => c.startsWith('ov-mark__px--')));
        if (vector.every(vis)) layers.push('vector');
        return layers;
      }, [URLS[1], size]);
      assert.deepEqual(shown, [want], `${size}px at ${scale}`);
    });
  }
});

test('a live edition tile dims its dots and draws the lit ones in its waiting colour', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const look = (edition) => {
        const tile = m.editionTile({ edition, lit: [2] });
        document.getElementById('stage').append(tile);
        const dots = [...tile.querySelectorAll('.ov-mark__dot')].map((d) => getComputedStyle(d));
        return { lit: [dots[2].opacity, dots[2].fill], others: [...new Set(dots.filter((_, i) => i !== 2).map((d) => d.opacity))] };
      };
      return { vorn: look('vorn'), zan: look('zan'), wait: probe('var(--edition-wait)'), zanWait: probe('var(--edition-zan-wait)') };
    }, URLS);
    assert.deepEqual(r.vorn, { lit: ['1', r.wait], others: ['0.3'] });
    assert.deepEqual(r.zan, { lit: ['1', r.zanWait], others: ['0.3'] });
  });
});

test('every edition tile strokes its inner edge with --edition-tile-edge', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const edge = (edition) => {
        const tile = m.editionTile({ edition });
        document.getElementById('stage').append(tile);
        return getComputedStyle(tile.querySelectorAll('rect')[1]).stroke;
      };
      return { edges: ['vorn', 'zan', 'tavi'].map(edge), want: probe('var(--edition-tile-edge)') };
    }, URLS);
    assert.equal(r.want, 'rgba(255, 255, 255, 0.12)');
    assert.deepEqual(r.edges, [r.want, r.want, r.want]);
  });
});

test('an unread pane head takes 30 % of its state\'s colour; a working terminal surface 5 %', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      document.documentElement.dataset.pulse = '1';
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const stage = document.getElementById('stage');
      const head = (state) => { const p = m.pane({ name: 'p', state, unread: true }); stage.append(p); return getComputedStyle(p.querySelector('.ov-pane__head')).backgroundColor; };
      const stub = (state) => { const p = m.pane({ name: 'p', state, body: m.termStub() }); stage.append(p); return getComputedStyle(p.querySelector('.ov-term-stub')).backgroundColor; };
      const mix = (t, pc, over) => probe(`color-mix(in srgb, var(${t}) ${pc}%, ${over})`);
      return {
        heads: ['working', 'waiting', 'dead', 'compacting', 'stopped', 'unknown'].map(head),
        headsWant: [['--working'], ['--waiting'], ['--dead'], ['--compacting'], ['--stopped'], ['--dim']].map(([t]) => mix(t, 30, 'var(--panel-2)')),
        stubs: ['working', 'compacting', 'waiting'].map(stub),
        stubsWant: [mix('--working', 5, 'transparent'), mix('--compacting', 5, 'transparent'), 'rgba(0, 0, 0, 0)'],
      };
    }, URLS);
    assert.deepEqual(r.heads, r.headsWant);
    assert.deepEqual(r.stubs, r.stubsWant);
  });
});

test('with reduced motion the heartbeat stands and an unread pane head keeps its tint, steadily', async () => {
  await withKit({ reducedMotion: 'reduce' }, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const stage = document.getElementById('stage');
      const head = (state, unread) => { const p = m.pane({ name: 'p', state, unread }); stage.append(p); return getComputedStyle(p.querySelector('.ov-pane__head')).backgroundColor; };
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      return {
        pulse: document.documentElement.hasAttribute('data-pulse'),
        heads: ['waiting', 'working', 'dead'].map((s) => head(s, true)),
        want: ['--waiting', '--working', '--dead'].map((t) => probe(`color-mix(in srgb, var(${t}) 30%, var(--panel-2))`)),
        read: head('waiting', false),
      };
    }, URLS);
    assert.equal(r.pulse, false, 'no heartbeat attribute with reduced motion');
    assert.deepEqual(r.heads, r.want);
    assert.notEqual(r.read, r.want[0], 'a read pane\'s head is not tinted');
  });
});
test('an unreachable session is drawn in --unreachable, an unknown one in --dim: mark, row chip, pane head', async () => {
  for (const theme of ['dark', 'light']) {
    await withKit({}, async ({ page }) => {
      const r = await page.evaluate(async ([, markupUrl, th]) => {
        const m = await import(markupUrl);
        document.documentElement.dataset.theme = th;
        const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
        const stage = document.getElementById('stage');
        const put = (n) => { stage.append(n); return n; };
        const look = (st) => {
          const mark = put(m.state(st));
          const row = put(m.sessionRow({ name: 'r', state: st, unread: true }));
          const chip = row.querySelector('.ov-sess-state');
          const pane = put(m.pane({ name: 'p', state: st, unread: true }));
          const head = pane.querySelector('.ov-pane__head');
          document.documentElement.dataset.pulse = '1';
          const out = {
            mark: getComputedStyle(mark).color,
            chip: getComputedStyle(chip).backgroundColor,
            glyph: getComputedStyle(pane.querySelector('.ov-state__glyph') ?? head).color,
            head: getComputedStyle(head).backgroundColor,
          };
          document.documentElement.dataset.pulse = '0';
          out.chipPulse = getComputedStyle(chip).backgroundColor;
          return out;
        };
        const want = (t) => ({
          mark: probe(`var(${t})`), chip: probe(`color-mix(in srgb, var(${t}) 20%, var(--panel-2))`), glyph: probe(`var(${t})`),
          head: probe(`color-mix(in srgb, var(${t}) 30%, var(--panel-2))`), chipPulse: probe(`color-mix(in srgb, var(${t}) 7%, var(--panel-2))`),
        });
        return { unreachable: [look('unreachable'), want('--unreachable')], unknown: [look('unknown'), want('--dim')], apart: probe('var(--unreachable)') !== probe('var(--dim)') };
      }, [...URLS, theme]);
      assert.ok(r.apart, theme);
      assert.deepEqual(r.unreachable[0], r.unreachable[1], `unreachable, ${theme}`);
      assert.deepEqual(r.unknown[0], r.unknown[1], `unknown, ${theme}`);
    });
  }
});

test('the console mark is one line of monospace text in any text; a labelled type mark sets its mark and name side by side', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const narrow = m.el('div', { style: { width: '1px', fontFamily: 'serif' } });
      stage.append(narrow);
      const cm = m.consoleMark();
      const tm = m.typeMarkLabelled('shell', { label: 'Plain shell' });
      narrow.append(cm, m.el('br'), tm);
      const probe = m.el('i', { style: { fontFamily: 'var(--font-mono)' } });
      stage.append(probe);
      const line = (n) => { const rs = [...n.getClientRects()]; return rs.length; };
      const [mark, name] = [tm.querySelector('.ov-typemark'), tm.querySelector('.ov-typemark-labelled__name')].map((n) => n.getBoundingClientRect());
      return {
        console: { font: getComputedStyle(cm).fontFamily === getComputedStyle(probe).fontFamily, lines: line(cm), height: cm.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(cm).fontSize) },
        labelled: { display: getComputedStyle(tm).display, sideBySide: name.left >= mark.right, gap: Math.round(name.left - mark.right), centred: Math.abs((mark.top + mark.bottom) / 2 - (name.top + name.bottom) / 2) < 1 },
        sp1: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--sp-1')),
      };
    }, URLS);
    assert.deepEqual(r.console, { font: true, lines: 1, height: true });
    assert.deepEqual(r.labelled, { display: 'inline-flex', sideBySide: true, gap: r.sp1, centred: true });
  });
});


test('a view tag that can be activated grows to 1.15 when pointed at; a plain one does not', async () => {
  await withKit({ reducedMotion: 'reduce' }, async ({ page }) => {
    await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const row = m.sessionRow({ name: 'r', state: 'idle', views: [{ num: 1, colour: '#7c8cff', onActivate: () => {} }, { num: 2, colour: '#e5915a' }] });
      document.getElementById('stage').append(row);
    }, URLS);
    const scale = (i) => page.$$eval('.ov-vnum', (ns, k) => getComputedStyle(ns[k]).transform, i);
    await page.hover('.ov-vnum >> nth=0');
    assert.equal(await scale(0), 'matrix(1.15, 0, 0, 1.15, 0, 0)');
    await page.hover('.ov-vnum >> nth=1');
    assert.equal(await scale(1), 'none');
    assert.equal(await scale(0), 'none');
  });
});

test('a view tab\'s thumbnail ink is its view\'s colour, with --view-thumb-fg of the text colour in the light theme', async () => {
  for (const theme of ['dark', 'light']) {
    await withKit({}, async ({ page }) => {
      const r = await page.evaluate(async ([markupUrl, th]) => {
        const m = await import(markupUrl);
        document.documentElement.dataset.theme = th;
        const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
        const strip = m.views([{ id: 's', kind: 'settings', name: 'Settings', colour: '#8b98a9' }, { id: 'd', kind: 'direct', colour: '#7ad8f8', selected: true }]);
        document.getElementById('stage').append(strip);
        const ink = (id) => getComputedStyle(strip.querySelector(`#tab-${id} .ov-view__thumb`)).color;
        const want = (c) => probe(`color-mix(in srgb, var(--fg) ${th === 'light' ? 30 : 0}%, ${c})`);
        return { settings: ink('s'), direct: ink('d'), settingsWant: want('#8b98a9'), directWant: want('#7ad8f8') };
      }, [URLS[1], theme]);
      assert.equal(r.settings, r.settingsWant, theme);
      assert.equal(r.direct, r.directWant, theme);
    });
  }
});

test('the row under the keyboard cursor is filled with --cursor-fill; a row clicked with the pointer is not', async () => {
  await withKit({}, async ({ page }) => {
    const fill = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      for (const name of ['a', 'b']) { const r = m.sessionRow({ name, state: 'idle' }); r.tabIndex = 0; r.dataset.name = name; stage.append(r); }
      // A folder two levels deep, whose own tint is the most specific ground of all.
      const deep = m.folderChip({ key: 'f', name: 'f' });
      deep.tabIndex = 0;
      deep.dataset.name = 'f';
      stage.append(m.el('div', { class: 'ov-ftree-sub' }, m.el('div', { class: 'ov-ftree-sub' }, deep)));
      const p = m.el('i', { style: { color: 'var(--cursor-fill)' } });
      document.body.append(p);
      return getComputedStyle(p).color;
    }, URLS);
    const bg = (name) => page.$eval(`.ov-row[data-name="${name}"]`, (n) => getComputedStyle(n).backgroundColor);
    const before = await bg('a');
    assert.notEqual(before, fill);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'a');
    assert.equal(await bg('a'), fill);
    const tint = await bg('f');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'f');
    assert.notEqual(tint, fill);
    assert.equal(await bg('f'), fill);
    await page.click('.ov-row[data-name="b"] .ov-sess-name');
    assert.notEqual(await bg('b'), fill);
    assert.equal(await bg('a'), before);
  });
});

test('the focus ring of a row\'s trailing action lies whole inside the row, which clips', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      stage.style.width = '320px';
      for (const n of [1, 2]) stage.append(m.sessionRow({ name: `s${n}`, state: 'idle', rowActions: n === 1 ? [{ label: 'Actions', icon: 'more' }] : [{ label: 'Restart', icon: 'play' }, { label: 'Close', icon: 'close' }] }));
      // A live session's slot: its sound chip above its menu button, as the sidebar draws it.
      stage.append(m.sessionRow({ name: 's3', state: 'idle', rowActions: [m.soundChip({ label: 'Mute' }), { label: 'More', icon: 'more' }] }));
    }, URLS);
    for (const label of ['Actions', 'Restart', 'Close', 'Mute', 'More']) {
      await page.focus(`.ov-row__slot [aria-label="${label}"]`);
      // Keyboard focus, as when a menu closing gives the focus back to its button.
      await page.keyboard.press('Shift');
      const ring = await page.$eval(`.ov-row__slot [aria-label="${label}"]`, (b) => {
        const s = getComputedStyle(b);
        const out = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
        const r = b.getBoundingClientRect(), row = b.closest('.ov-row').getBoundingClientRect();
        return { visible: b.matches(':focus-visible') && s.outlineStyle !== 'none', inside: r.left - out >= row.left && r.right + out <= row.right && r.top - out >= row.top && r.bottom + out <= row.bottom };
      });
      assert.deepEqual(ring, { visible: true, inside: true }, label);
    }
  });
});

test('a row\'s danger action and a shown bus rule\'s verdict take their colours', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const probe = (v) => { const p = m.el('i', { style: { color: v } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const stage = document.getElementById('stage');
      const row = m.sessionRow({ name: 'r', state: 'idle', rowActions: [{ label: 'Kill', icon: 'kill', danger: true }, { label: 'Close', icon: 'close' }] });
      stage.append(row);
      const acts = [...row.querySelectorAll('.ov-row__slot button')].map((b) => getComputedStyle(b).color);
      const verdicts = ['allow', 'ask', 'deny'].map((action) => {
        const rule = m.busRule({ from: { label: 'a' }, to: { label: 'b' }, action, origin: 'user' });
        stage.append(rule);
        return getComputedStyle(rule.querySelector('.ov-tag')).color;
      });
      return { acts, verdicts, dead: probe('var(--dead)'), fg: probe('var(--fg)'), want: ['--working', '--waiting', '--dead'].map((t) => probe(`var(${t})`)) };
    }, URLS);
    assert.deepEqual(r.acts, [r.dead, r.fg]);
    assert.deepEqual(r.verdicts, r.want);
  });
});

test('the wordmark: the name in the kit\'s face apart from the mark, the edition word apart from the name in small capitals; the stacked form on two lines', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      document.body.style.fontFamily = 'serif';
      const box = (n) => n.getBoundingClientRect();
      const bar = m.wordmark({ size: 20, edition: 'tavi', bar: true });
      const small = m.wordmark({ size: 20 });
      const stacked = m.stackedForm({ size: 64, edition: 'tavi' });
      const stacked46 = m.stackedForm({ size: 46 });
      stage.append(bar, m.el('br'), small, m.el('br'), stacked, m.el('br'), stacked46);
      const look = (w) => {
        const [tile, name, edition] = [w.querySelector('svg'), w.querySelector('.ov-wordmark__name'), w.querySelector('.ov-wordmark__edition')];
        return {
          face: getComputedStyle(name).fontFamily.split(',')[0],
          markGap: Math.round(box(name).left - box(tile).right),
          editionGap: edition ? Math.round(box(edition).left - box(name).right) : null,
          caps: edition ? getComputedStyle(edition).fontVariantCaps : null,
          oneLine: Math.abs((box(name).top + box(name).bottom) / 2 - (box(tile).top + box(tile).bottom) / 2) < 2,
        };
      };
      const lines = (s) => {
        const [a, b] = [...s.querySelectorAll('.ov-stacked__name > span')].map(box);
        const ed = s.querySelector('.ov-stacked__edition');
        return { twoLines: b.top >= a.bottom - 1 && Math.abs(a.left - b.left) < 1, besideMark: a.left > box(s.querySelector('svg')).right, edition: ed ? box(ed).top >= b.bottom - 1 : null, face: getComputedStyle(s).fontFamily.split(',')[0] };
      };
      return { bar: look(bar), small: look(small), stacked: lines(stacked), stacked46: lines(stacked46) };
    }, URLS);
    assert.deepEqual(r.bar, { face: '"Cascadia Mono"', markGap: 7, editionGap: 7, caps: 'small-caps', oneLine: true });
    assert.deepEqual(r.small, { face: '"Cascadia Mono"', markGap: 7, editionGap: null, caps: null, oneLine: true });
    assert.deepEqual(r.stacked, { twoLines: true, besideMark: true, edition: true, face: '"Cascadia Mono"' });
    assert.deepEqual(r.stacked46, { twoLines: true, besideMark: true, edition: null, face: '"Cascadia Mono"' });
  });
});
