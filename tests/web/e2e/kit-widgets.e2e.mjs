// The kit's widget behaviours with real pointer moves and drags on the kit's test page, each
// checked against what the style sheet then draws: menu branches beside their parent, menus
// where the web view has no popovers, a tooltip held while pointed at, a leaving toast, runner
// order by drag, the pane drop overlay, the runner card's fold caret, a lazy folder filled in,
// the folder browser's activation and the screen choice's collapse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kitBrowser, kitUrl } from '../lib/kit-page.mjs';

const withKit = kitBrowser();
const URLS = [kitUrl('ui.js'), kitUrl('markup.js')];
const centre = async (page, sel) => {
  const b = await page.locator(sel).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
const moveTo = async (page, sel) => { const c = await centre(page, sel); await page.mouse.move(c.x, c.y, { steps: 4 }); };

// A menu with a branch, opened by a click on a button at (left, top).
async function branchMenu(page, { left, top }) {
  await page.evaluate(async ([[uiUrl, markupUrl], left, top]) => {
    const ui = await import(uiUrl);
    const m = await import(markupUrl);
    window.picked = [];
    const pick = (id) => () => window.picked.push(id);
    const opener = m.el('button', { id: 'opener', text: 'open', data: { ovMenuOpen: 'bm' }, style: { position: 'fixed', left: `${left}px`, top: `${top}px` } });
    const menu = m.menu([
      { label: 'Rename', onSelect: pick('rename') },
      { label: 'Fix display', children: [{ label: 'Redraw', onSelect: pick('redraw') }, { label: 'Reset terminal', onSelect: pick('reset') }] },
      { label: 'Close', onSelect: pick('close') },
    ], { id: 'bm' });
    document.body.append(opener, menu);
    ui.hydrate(document);
  }, [URLS, left, top]);
  await page.click('#opener');
  await page.waitForFunction(() => document.getElementById('bm').matches(':popover-open'));
}
const SUB = '#bm .ov-menu__sub';
const PARENT = '#bm .ov-menu__item--parent';
const subItem = (label) => `${SUB} .ov-menu__item:has-text("${label}")`;
const boxes = (page) => page.evaluate(() => {
  const r = (n) => { const b = n.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, h: b.height }; };
  const sub = document.querySelector('#bm .ov-menu__sub');
  return { menu: r(document.getElementById('bm')), parent: r(document.querySelector('#bm .ov-menu__item--parent')), sub: r(sub), shown: getComputedStyle(sub).display !== 'none', inert: sub.inert };
});

test('a menu branch: hidden until pointed at, beside its parent, flipped at the right edge, moved up at the bottom; a click on a sub-item runs it', async () => {
  await withKit({ viewport: { width: 1000, height: 600 } }, async ({ page }) => {
    await branchMenu(page, { left: 40, top: 40 });
    let b = await boxes(page);
    assert.equal(b.shown, false, 'a closed sub-list is not drawn');
    assert.ok(b.menu.bottom - b.menu.top < 4 * b.parent.h + 16, `the menu holds its own three rows only (${JSON.stringify(b)})`);
    await moveTo(page, PARENT);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#bm .ov-menu__sub')).display !== 'none');
    b = await boxes(page);
    assert.equal(b.inert, false);
    assert.ok(b.sub.left >= b.menu.right - 1, `beside the menu, on the right (${JSON.stringify(b)})`);
    assert.ok(Math.abs(b.sub.top + 5 - b.parent.top) <= 1, 'its first row level with its parent');
    // Along to the sub-item and click it: the item runs and the menu closes.
    await moveTo(page, subItem('Redraw'));
    assert.deepEqual(await page.evaluate(() => document.elementFromPoint(...(() => { const r = document.querySelector('#bm .ov-menu__sub .ov-menu__item').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()).closest('.ov-menu__item').textContent), 'Redraw');
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => !document.getElementById('bm').matches(':popover-open'));
    assert.deepEqual(await page.evaluate(() => window.picked), ['redraw']);
    // Pointing at another item of the level closes the branch again.
    await page.click('#opener');
    await moveTo(page, PARENT);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#bm .ov-menu__sub')).display !== 'none');
    await moveTo(page, '#bm .ov-menu__item:has-text("Close")');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#bm .ov-menu__sub')).display === 'none');
  });

  await withKit({ viewport: { width: 1000, height: 600 } }, async ({ page }) => {
    // At the bottom right: the sub-list opens to the left and moves up into the window.
    await branchMenu(page, { left: 1000 - 200, top: 600 - 150 });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Redraw');
    const b = await boxes(page);
    assert.ok(b.shown);
    assert.equal(await page.$eval(SUB, (s) => s.classList.contains('ov-menu__sub--flip')), true);
    assert.ok(b.sub.right <= b.menu.left + 1 && b.sub.left >= 0, `flipped left of the menu (${JSON.stringify(b)})`);
    assert.ok(b.sub.bottom <= 600 - 8 + 0.5, `moved up inside the window (${JSON.stringify(b)})`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('bm').matches(':popover-open'));
    assert.deepEqual(await page.evaluate(() => window.picked), ['redraw']);
  });
});

test('a menu opened by the pointer: the pointed item is the current one, and the only one drawn as chosen', async () => {
  // Reduced motion: the looks are read at once, not halfway through their fades.
  await withKit({ viewport: { width: 1000, height: 600 }, reducedMotion: 'reduce' }, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const host = m.el('div', { id: 'host', data: { ovMenu: 'pm' }, style: { position: 'fixed', left: '40px', top: '40px', width: '300px', height: '200px' } });
      document.body.append(host, m.menu([{ label: 'Rename' }, { label: 'Redraw' }, { label: 'Close' }], { id: 'pm' }));
      ui.hydrate(document);
    }, URLS);
    await page.mouse.click(100, 80, { button: 'right' });
    await page.waitForFunction(() => document.getElementById('pm').matches(':popover-open'));
    // Keyboard focus drawn on the first item, as the desktop's web view draws it after a right-click.
    await page.keyboard.press('Shift');
    const lit = () => page.evaluate(() => {
      const quiet = getComputedStyle(document.getElementById('pm')).backgroundColor;
      return [...document.querySelectorAll('#pm .ov-menu__item')].filter((i) => {
        const s = getComputedStyle(i);
        return s.backgroundColor !== quiet && s.backgroundColor !== 'rgba(0, 0, 0, 0)' || s.outlineStyle !== 'none';
      }).map((i) => i.textContent);
    });
    await moveTo(page, '#pm .ov-menu__item:has-text("Close")');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close');
    assert.deepEqual(await lit(), ['Close']);
    // The arrows go on from the pointed item.
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Redraw');
  });
});

test('without popovers a menu opens and closes by its class, and is drawn only while open', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      // The runtime reads the popover interface when it loads: take it away first.
      delete HTMLElement.prototype.showPopover;
      const ui = await import(`${uiUrl}?nopopover`);
      const m = await import(markupUrl);
      const menu = m.menu([{ label: 'One' }], { id: 'fb' });
      const popup = m.popup({ id: 'fp', label: 'Pop', body: m.el('p', { text: 'body' }) });
      document.body.append(menu, popup);
      ui.hydrate(document);
      const shown = (n) => getComputedStyle(n).display !== 'none';
      const out = { before: [shown(menu), shown(popup)] };
      ui.showMenu(menu, { at: { x: 20, y: 20 } });
      out.menuOpen = [menu.classList.contains('ov-menu--open'), shown(menu), document.activeElement.textContent];
      ui.showMenu(popup, { at: { x: 20, y: 20 } });
      out.popupOpen = [popup.classList.contains('ov-popup--open'), shown(popup), shown(menu)];
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      out.escaped = [shown(popup), ui.menuOpen(popup)];
      return out;
    }, URLS);
    assert.deepEqual(r.before, [false, false]);
    assert.deepEqual(r.menuOpen, [true, true, 'One']);
    assert.deepEqual(r.popupOpen, [true, true, false], 'one fallback menu open at a time');
    assert.deepEqual(r.escaped, [false, false]);
  });
});

test('a tooltip stays while the pointer moves onto it; a leaving toast fades', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      document.body.append(m.el('button', { id: 't', text: 'x', data: { ovTip: 'A longer explanation of the button' }, style: { position: 'fixed', left: '100px', top: '100px' } }));
      ui.hydrate(document);
    }, URLS);
    await moveTo(page, '#t');
    await page.waitForSelector('.ov-tip:not([hidden])');
    await moveTo(page, '.ov-tip');
    // Well past the 120 ms grace the tooltip is still up while pointed at...
    await page.waitForFunction(() => new Promise((r) => setTimeout(() => r(true), 300)));
    assert.equal(await page.$eval('.ov-tip', (t) => t.hidden), false);
    // ...and goes once the pointer leaves it.
    await page.mouse.move(500, 500, { steps: 2 });
    await page.waitForSelector('.ov-tip', { state: 'hidden' });

    const leaving = await page.evaluate(async (uiUrl) => {
      const ui = await import(uiUrl);
      const dismiss = ui.showToast('bye');
      const node = document.querySelector('.ov-toast');
      dismiss();
      return [node.classList.contains('ov-toast--leaving'), getComputedStyle(node).transitionProperty.includes('opacity')];
    }, kitUrl('ui.js'));
    assert.deepEqual(leaving, [true, true]);
    await page.waitForFunction(() => { const n = document.querySelector('.ov-toast'); return !n || getComputedStyle(n).opacity === '0'; });
  });
});

test('runner order by drag: the place under the pointer is marked, a drop moves the runner, nothing where nothing would move', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      window.orders = [];
      const cards = ['a', 'b', 'c'].map((id) => m.runnerPanel({ id, host: id.toUpperCase(), body: m.el('p', { text: `body of ${id}` }) }));
      const list = m.runnerOrder(cards);
      list.style.width = '300px';
      document.getElementById('stage').append(list);
      list.addEventListener('ov:runnerorder', (e) => window.orders.push({ order: e.detail.order.join(''), from: e.detail.from, to: e.detail.to, via: e.detail.via }));
      ui.hydrate(document);
    }, URLS);
    const head = (id) => `.ov-runner-card[data-ov-runner-id="${id}"] .ov-runner-card__head`;
    const card = (id) => `.ov-runner-card[data-ov-runner-id="${id}"]`;
    const marks = () => page.$$eval('[data-ov-runner-order] > [data-ov-runner-id]', (ns) => ns.map((n) => `${n.dataset.ovRunnerId}${n.hasAttribute('data-ov-dragging') ? '*' : ''}${n.dataset.ovDrop ? `:${n.dataset.ovDrop}` : ''}`).join(' '));
    // The browser delivers a drag's pointer moves as dragover events of its own pace: move by a
    // pixel until the marks show what the place under the pointer gives.
    const dragTo = async (x, y, want) => {
      await page.mouse.move(x, y, { steps: 4 });
      for (let i = 0; i < 20 && await marks() !== want; i++) await page.mouse.move(x, y + (i % 2));
      assert.equal(await marks(), want);
    };
    const order = () => page.$$eval('[data-ov-runner-order] > [data-ov-runner-id]', (ns) => ns.map((n) => n.dataset.ovRunnerId).join(''));

    // Hold "a" over the lower half of "c": marked after "c", "a" drawn as dragged; the line shows.
    const from = await centre(page, head('a'));
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    const c = await page.locator(card('c')).boundingBox();
    await dragTo(c.x + 20, c.y + c.height * 0.8, 'a* b c:after');
    assert.equal(await page.$eval(card('c'), (n) => getComputedStyle(n, '::before').backgroundColor !== 'rgba(0, 0, 0, 0)'), true);
    assert.equal(await page.$eval(card('a'), (n) => getComputedStyle(n).opacity), '0.5');
    // Over the upper half of "b", right after "a": that would move nothing, so nothing is marked.
    const b = await page.locator(card('b')).boundingBox();
    await dragTo(b.x + 20, b.y + 4, 'a* b c');
    await dragTo(c.x + 20, c.y + c.height * 0.8, 'a* b c:after');
    await page.mouse.up();
    await page.waitForFunction(() => window.orders.length === 1);
    assert.deepEqual(await page.evaluate(() => window.orders), [{ order: 'bca', from: 0, to: 2, via: 'drag' }]);
    assert.equal(await order(), 'bca');
    assert.equal(await marks(), 'b c a', 'the drop clears the marks');
    assert.equal(await page.$eval('.ov-runner-order__live', (n) => n.textContent), 'A moved to position 3 of 3');
    // The dragged card takes the focus (its first control), so the keys move it on from there.
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-ov-runner-id]')?.dataset.ovRunnerId ?? document.activeElement?.tagName), 'a');

    // Leaving the list clears the mark; a drop outside moves nothing.
    const a = await centre(page, head('a'));
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    const top = await page.locator(card('b')).boundingBox();
    await dragTo(top.x + 20, top.y + 4, 'b:before c a*');
    await dragTo(900, 650, 'b c a*');
    await page.mouse.up();
    await page.waitForFunction(() => !document.querySelector('[data-ov-dragging]'));
    assert.equal(await order(), 'bca');
    assert.equal((await page.evaluate(() => window.orders)).length, 1);
  });
});

test('the pane drop: the overlay of the zone under the pointer, a refused zone, the drop event; a pane that is not droppable takes none', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const drops = [];
      const p = m.pane({ name: 'one', state: 'idle', body: m.el('div', { style: { height: '300px' } }), canDrop: (zone) => (zone === 'left' ? false : { ok: true, kind: zone === 'center' ? 'swap' : 'split' }) });
      const q = m.pane({ name: 'two', state: 'idle', body: m.el('div', { style: { height: '100px' } }), droppable: false });
      for (const n of [p, q]) { n.style.width = '400px'; document.getElementById('stage').append(n); }
      p.addEventListener('ov:panedrop', (e) => drops.push(e.detail));
      q.addEventListener('ov:panedrop', (e) => drops.push(e.detail));
      ui.hydrate(document);
      const at = (node, type, fx, fy) => {
        const b = node.getBoundingClientRect();
        const dt = new DataTransfer();
        dt.setData('text/plain', 'x');
        const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: b.left + b.width * fx, clientY: b.top + b.height * fy });
        node.querySelector('.ov-pane__body').dispatchEvent(e);
        return e;
      };
      const overlay = () => {
        const o = p.querySelector('.ov-pane__drop');
        const b = o.getBoundingClientRect();
        const pb = p.getBoundingClientRect();
        return { cls: [...o.classList].slice(1).join(' '), shown: getComputedStyle(o).display !== 'none', half: Math.round((b.width / pb.width) * 100) };
      };
      const out = {};
      out.left = [at(p, 'dragover', 0.2, 0.5).dropEffect ?? null, overlay()];
      out.leftEffect = (() => { const e = at(p, 'dragover', 0.2, 0.5); return e.dataTransfer.dropEffect; })();
      out.right = [at(p, 'dragover', 0.9, 0.5).defaultPrevented, overlay()];
      out.centre = at(p, 'dragover', 0.5, 0.5).defaultPrevented;
      at(p, 'drop', 0.5, 0.5);
      out.afterDrop = overlay();
      out.refusedDrop = at(p, 'drop', 0.1, 0.5).defaultPrevented;
      out.notDroppable = [at(q, 'dragover', 0.5, 0.5).defaultPrevented, at(q, 'drop', 0.5, 0.5).defaultPrevented];
      out.drops = drops;
      return out;
    }, URLS);
    assert.deepEqual(r.left[1], { cls: 'ov-pane__drop--active ov-pane__drop--left ov-pane__drop--invalid', shown: true, half: 50 });
    assert.equal(r.leftEffect, 'none', 'a refused zone sets the drop effect to none');
    assert.deepEqual(r.right, [true, { cls: 'ov-pane__drop--active ov-pane__drop--right ov-pane__drop--split', shown: true, half: 50 }]);
    assert.equal(r.centre, true);
    assert.deepEqual(r.afterDrop, { cls: '', shown: false, half: 0 });
    assert.equal(r.refusedDrop, false);
    assert.deepEqual(r.notDroppable, [false, false]);
    assert.deepEqual(r.drops, [{ zone: 'center', kind: 'swap' }]);
  });
});

test('folding a runner card turns its caret; a lazy folder filled in takes back the selection; the folder browser activates by Enter or double click', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const out = {};
      const card = m.runnerPanel({ id: 'a', host: 'A', body: m.el('p', { text: 'inside' }) });
      document.getElementById('stage').append(card);
      ui.hydrate(card);
      const fold = card.querySelector('.ov-runner-card__fold');
      const caret = () => card.querySelector('.ov-runner-card__caret').textContent;
      out.card = [caret()];
      fold.click();
      out.card.push(caret(), card.classList.contains('ov-runner-card--collapsed'));
      fold.click();
      out.card.push(caret());

      // A lazy folder whose loading row holds the selection and the tab stop; its content is empty.
      const tree = m.ftree([{ key: '/w', name: 'w', lazy: true }, { key: '/x', name: 'x' }]);
      document.getElementById('stage').append(tree);
      ui.hydrate(tree);
      const sub = tree.querySelector('.ov-ftree-sub[data-for="/w"] .ov-ftree-sub__inner');
      const loading = m.el('div', { class: 'ov-row ov-row--active', role: 'treeitem', tabindex: '0', 'aria-selected': 'true', text: 'loading…' });
      sub.append(loading);
      for (const r of tree.querySelectorAll('.ov-ftree-folder')) r.tabIndex = -1;
      m.fillSubtree(tree, '/w', [], [], []);
      const chip = tree.querySelector('.ov-ftree-folder[data-key="/w"]');
      out.filled = [chip.tabIndex, chip.getAttribute('aria-selected'), chip.classList.contains('ov-row--active'), chip.querySelector('.ov-row__caret') === null];

      const events = [];
      const rows = ['src', 'docs'].map((n) => m.dirRow(n));
      const b = m.browse({ path: ['home', 'me'], rows });
      document.getElementById('stage').append(b);
      ui.hydrate(b);
      b.addEventListener('ov:treeactivate', (e) => events.push(`activate ${e.detail.row.textContent.replace('→', '')}`));
      b.addEventListener('ov:treeselect', (e) => events.push(`select ${e.detail.row.textContent.replace('→', '')}`));
      rows[0].click();
      rows[1].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      rows[1].focus();
      rows[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      out.browse = events;
      return out;
    }, URLS);
    assert.deepEqual(r.card, ['▾', '▸', true, '▾']);
    assert.deepEqual(r.filled, [0, 'true', true, true]);
    assert.deepEqual(r.browse, ['select src', 'activate docs', 'activate docs']);
  });
});

test('the screen choice: collapsing keeps the picked screen shown and reachable; names given by the caller', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const names = [...'ABCDEFGHI'].map((l) => ({ text: l, label: `Screen ${l}` }));
      document.getElementById('stage').append(m.screenRadio({ value: 0, max: 9, names }));
      ui.hydrate(document);
    }, URLS);
    const shown = () => page.$$eval('.ov-screenradio [role="radio"]', (rs) => rs.filter((r) => getComputedStyle(r).display !== 'none').map((r) => `${r.textContent}${r.tabIndex === 0 ? '*' : ''}`).join(' '));
    assert.equal(await shown(), '–* A B C');
    assert.equal(await page.$eval('.ov-screenradio [data-value="5"]', (r) => r.getAttribute('aria-label')), 'Screen E');
    await page.click('.ov-screenradio__more');
    await page.click('.ov-screenradio [data-value="5"]');
    await page.click('.ov-screenradio__more');
    assert.equal(await shown(), '– A B C E*', 'the picked screen stays, with the tab stop');
    await page.focus('.ov-screenradio [data-value="5"]');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await shown(), '– A B C D* E F G H I', 'moving onto a hidden screen shows the list again');
    await page.click('.ov-screenradio__more');
    assert.equal(await shown(), '– A B C D*');
    await page.click('.ov-screenradio [data-value="1"]');
    assert.equal(await shown(), '– A* B C');
  });
});

test('a dialog closes on a click beside its card only: a click on its padding, or a press inside released outside, keeps it', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const d = m.modal({ id: 'dlg', title: 'Add command', body: m.el('input', { id: 'typed', value: 'half typed' }) });
      document.body.append(d);
      ui.hydrate(document);
    }, URLS);
    const open = () => page.evaluate(() => { const d = document.getElementById('dlg'); if (!d.open) d.showModal(); });
    const isOpen = () => page.evaluate(() => document.getElementById('dlg').open);
    const card = async () => page.evaluate(() => {
      const r = document.getElementById('dlg').getBoundingClientRect();
      const b = document.querySelector('#dlg .ov-modal__box').getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, boxLeft: b.left, boxBottom: b.bottom };
    });
    await open();
    const c = await card();
    assert.ok(c.boxLeft - c.left >= 8, 'the box sits inside the card\'s padding');
    const cases = [
      // [what, press at, release at, closes]
      ['a click on the card\'s left padding', { x: c.left + 4, y: (c.top + c.bottom) / 2 }, null, false],
      ['a click on the card\'s bottom padding', { x: (c.left + c.right) / 2, y: c.bottom - 4 }, null, false],
      ['a press inside released beside the card', { x: c.left + 4, y: c.top + 4 }, { x: c.left - 30, y: c.top + 4 }, false],
      ['a press beside released inside the card', { x: c.left - 30, y: c.top + 4 }, { x: c.left + 4, y: c.top + 4 }, false],
      ['a click beside the card', { x: c.left - 30, y: (c.top + c.bottom) / 2 }, null, true],
      ['a click just below the card', { x: (c.left + c.right) / 2, y: c.bottom + 4 }, null, true],
    ];
    for (const [what, down, up, closes] of cases) {
      await open();
      await page.mouse.move(down.x, down.y);
      await page.mouse.down();
      if (up) await page.mouse.move(up.x, up.y, { steps: 3 });
      await page.mouse.up();
      assert.equal(await isOpen(), !closes, what);
    }
    assert.equal(await page.$eval('#typed', (n) => n.value), 'half typed');
  });
});
