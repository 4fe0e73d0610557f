// The kit's session, runner, pane, bus and form builders and the two component style sheets in
// Chromium: update patches in place (animations, focus), disabled and blocked states, the
// consent dialog's close, the screen choice and tile grid, container queries with and without
// support, reduced motion, the sidebar's default width, and the generated twins against
// Chromium's own color-mix().
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { kitBrowser, kitUrl } from '../lib/kit-page.mjs';
import { loadKit, ruleTwins, ruleTwinValues, RULE_SHEETS, ENVS } from '../../../tools/mixes.mjs';

const withKit = kitBrowser();
const URLS = [kitUrl('ui.js'), kitUrl('markup.js')];
const waitFor = async (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });

test('session rows: state-change animation, muted unread, focus kept, outside text only as text', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const starts = new Map();
      const row = (d) => {
        const n = m.sessionRow(d);
        n.addEventListener('animationstart', (e) => { if (e.animationName === 'ov-row-flash') starts.set(n, (starts.get(n) ?? 0) + 1); });
        stage.append(n);
        return n;
      };
      const base = { name: 'alpha', type: 'claude', state: 'working', rowActions: [{ label: 'Close', icon: 'close' }] };
      const a = row(base);
      const out = {};
      m.SessionRow.update(a, { ...base, state: 'compacting' });
      out.compacting = a.classList.contains('ov-row--changed');
      m.SessionRow.update(a, { ...base, state: 'starting' });
      out.starting = a.classList.contains('ov-row--changed');
      m.SessionRow.update(a, { ...base, state: 'waiting' });
      out.waiting = a.classList.contains('ov-row--changed');
      await new Promise((res) => a.addEventListener('animationend', res, { once: true }));
      out.flashes = starts.get(a);
      out.afterEnd = a.classList.contains('ov-row--changed');
      // Muted, unread, waiting: no pulse, no unread class, no flash.
      const b = row({ ...base, state: 'working' });
      m.SessionRow.update(b, { ...base, state: 'waiting', unread: true, muted: true });
      out.muted = { unread: b.classList.contains('ov-row--unread'), pulse: !!b.querySelector('.ov-state--pulse'), flash: b.classList.contains('ov-row--changed'), cls: b.classList.contains('ov-row--muted') };
      const c = row({ ...base, state: 'waiting', unread: true });
      out.loud = { unread: c.classList.contains('ov-row--unread'), pulse: !!c.querySelector('.ov-state--pulse') };
      // Focus on a control inside the row survives updates that change state, name and age.
      const btn = c.querySelector('.ov-row__slot button');
      btn.focus();
      const identity = c.querySelector('.ov-sess-name');
      m.SessionRow.update(c, { ...base, state: 'idle', name: 'alpha 2', ago: '3m', agoBand: 'day' });
      out.focusKept = document.activeElement === btn;
      out.sameName = c.querySelector('.ov-sess-name') === identity && identity.textContent === 'alpha 2';
      // The name (a rename control once hydrated) keeps the focus through a rename from outside.
      await new Promise((res) => setTimeout(res, 0));
      identity.focus();
      m.SessionRow.update(c, { ...base, state: 'waiting', name: 'alpha 3' });
      out.nameFocus = [document.activeElement === identity, identity.tabIndex, identity.textContent];
      c.focus();
      m.SessionRow.update(c, { ...base, state: 'dead', active: true });
      out.rowFocusKept = document.activeElement === c;
      out.tab = c.getAttribute('tabindex');
      // Names: empty, 500 characters, markup; missing optional data.
      const long = 'x'.repeat(500);
      const evil = '<img src=x onerror="window.__pwned=1">';
      const e = row({});
      const f = row({ name: long, state: 'nonsense' });
      const g = row({ name: evil, where: evil, ago: evil, views: [{ num: 1, title: evil }] });
      await new Promise((res) => setTimeout(res, 50));
      out.bad = {
        emptyName: e.querySelector('.ov-sess-name').textContent, emptyState: e.dataset.state, label: e.getAttribute('aria-label'),
        longName: f.querySelector('.ov-sess-name').textContent.length, longState: f.dataset.state,
        evilText: g.querySelector('.ov-sess-name').textContent, imgs: g.querySelectorAll('img').length, pwned: !!window.__pwned,
      };
      // A calm row is described by its chip too; others only by line 2.
      out.describedCalm = a.getAttribute('aria-describedby')?.split(' ').length;
      return out;
    }, URLS);
    assert.equal(r.compacting, false, 'working → compacting plays nothing');
    assert.equal(r.starting, false, 'anything → starting plays nothing');
    assert.equal(r.waiting, true);
    assert.equal(r.flashes, 1);
    assert.equal(r.afterEnd, false);
    assert.deepEqual(r.muted, { unread: false, pulse: false, flash: false, cls: true });
    assert.deepEqual(r.loud, { unread: true, pulse: true });
    assert.equal(r.focusKept, true);
    assert.equal(r.sameName, true);
    assert.equal(r.rowFocusKept, true);
    assert.deepEqual(r.nameFocus, [true, 0, 'alpha 3']);
    assert.equal(r.tab, '0');
    assert.deepEqual(r.bad, {
      emptyName: '', emptyState: 'unknown', label: 'unknown', longName: 500, longState: 'unknown',
      evilText: '<img src=x onerror="window.__pwned=1">', imgs: 0, pwned: false,
    });
    assert.equal(r.describedCalm, 1, 'a waiting row is described by its second line only');
  });
});

test('a session row\'s state chip, pointed at, shows the caller\'s state word; without one the kit\'s "wants" text', async () => {
  await withKit({}, async ({ page }) => {
    const shown = await page.evaluate(async ([uiUrl, markupUrl]) => {
      await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      // The title the pointer meets at the chip's centre: the nearest one from the element there.
      const pointed = (row) => {
        const r = row.querySelector('.ov-sess-state').getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('[title]')?.getAttribute('title');
      };
      const base = { name: 'alpha', type: 'shell' };
      const out = [];
      for (const [d, next] of [
        [{ state: 'waiting', stateLabel: 'čeká' }, { state: 'idle', stateLabel: 'nečinná' }],
        [{ state: 'working', stateLabel: 'pracuje', stateWants: 'nech ji být' }, { state: 'done', stateLabel: 'hotovo', stateWants: 'čeká na další zadání' }],
        [{ state: 'waiting' }, { state: 'dead' }],
      ]) {
        const row = m.sessionRow({ ...base, ...d });
        stage.append(row);
        const first = pointed(row);
        m.SessionRow.update(row, { ...base, ...next });
        out.push([first, pointed(row)]);
        row.remove();
      }
      return out;
    }, URLS);
    assert.deepEqual(shown, [
      ['čeká', 'nečinná'],
      ['nech ji být', 'čeká na další zadání'],
      ['needs you now', 'gone — killed or vanished, no exit code'],
    ]);
  });
});

test('resume rows, runner tabs and the empty pane', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const out = {};
      out.resume = ['live', 'external', 'history', 'gone'].map((surface) => m.resumeRow({ name: 'r', type: 'codex', surface }).getAttribute('aria-disabled'));
      out.goneForced = m.resumeRow({ name: 'r', surface: 'gone', disabled: false }).getAttribute('aria-disabled');
      const tabs = m.runnerTabs({ rid: 'r1', tabs: [{ name: 'running', label: 'Running', count: 2 }, { name: 'recent', label: 'Recent', empty: 'Nothing yet' }, { name: 'new', label: 'New' }], active: 'running' });
      out.tabIds = [...tabs.querySelectorAll('[role="tab"]')].map((t) => t.id);
      out.panelIds = [...tabs.querySelectorAll('[role="tabpanel"]')].map((p) => p.id);
      const composing = m.runnerTabs({ rid: 'r1', tabs: [{ name: 'running', label: 'Running' }, { name: 'new' }], active: 'new', newSession: { panel: m.el('p', { text: 'composer' }) } });
      out.composing = { wrap: composing.classList.contains('ov-rtabs-wrap--new'), panelsHidden: [...composing.querySelectorAll('[role="tabpanel"]')].every((p) => p.hidden), region: composing.querySelector('.ov-rtabs__newregion').hidden, tabs: composing.querySelectorAll('[role="tab"]').length };
      // The "New session" disclosure.
      const open = m.runnerTabs({ rid: 'r2', tabs: [{ name: 'running', label: 'Running' }], active: 'running', newSession: { panel: m.el('p', { text: 'c' }) } });
      stage.append(open);
      // The disclosure is the runtime's behaviour: it works once the markup is hydrated.
      ui.hydrate(open);
      open.querySelector('.ov-rtabs__new').click();
      out.disclosure = [open.classList.contains('ov-rtabs-wrap--new'), open.querySelector('.ov-rtabs__new').getAttribute('aria-expanded')];
      const runners = [{ rid: 'a', label: 'alpha', conn: 'open' }, { rid: 'b', label: 'beta', conn: 'closed' }];
      const events = [];
      document.addEventListener('ov:paneclose', (e) => events.push(['close', e.detail]));
      let closed = 0;
      const one = m.emptyPane({ paneId: 'p1', runners: runners.slice(0, 1), openSession: { items: [] }, onClose: () => closed++ });
      const two = m.emptyPane({ paneId: 'p2', runners, openSession: { open: true, items: [{ key: 'k1', name: 'one', state: 'waiting', unread: true }, { key: 'k1', name: 'dup' }, { key: 'k2', name: 'two', inView: 'View 2' }] } });
      stage.append(one, two);
      ui.hydrate(stage);
      out.machine = [one.querySelector('.ov-emptypane__machine').hidden, two.querySelector('.ov-emptypane__machine').hidden];
      const items = [...two.querySelectorAll('.ov-menu [role="menuitemradio"]')];
      out.menu = items.map((b) => [b.textContent.trim(), b.disabled, b.getAttribute('aria-checked')]);
      out.options = [...two.querySelectorAll('[role="option"]')].map((o) => o.getAttribute('aria-label'));
      const focusOpt = two.querySelector('[role="option"][data-key="k2"]');
      focusOpt.focus();
      m.EmptyPane.update(two, { paneId: 'p2', runners, openSession: { open: true, items: [{ key: 'k2', name: 'two', inView: 'View 2' }, { key: 'k3', name: 'three' }] } });
      out.reordered = [...two.querySelectorAll('[role="option"]')].map((o) => o.dataset.key);
      out.optFocus = document.activeElement === focusOpt;
      one.querySelector('.ov-emptypane__close').click();
      out.closed = [closed, events.length && events[0][1].paneId];
      const none = m.emptyPane({ paneId: 'p3', runners, openSession: { open: true, items: [] } });
      out.none = [none.querySelector('.ov-emptypane__none').hidden, none.querySelector('.ov-emptypane__none').textContent];
      return out;
    }, URLS);
    assert.deepEqual(r.resume, [null, 'true', null, 'true']);
    assert.equal(r.goneForced, null);
    assert.deepEqual(r.tabIds, ['rtab-r1-running', 'rtab-r1-recent', 'rtab-r1-new']);
    assert.deepEqual(r.panelIds, ['rtabpanel-r1-running', 'rtabpanel-r1-recent', 'rtabpanel-r1-new']);
    assert.deepEqual(r.composing, { wrap: true, panelsHidden: true, region: false, tabs: 1 });
    assert.deepEqual(r.disclosure, [true, 'true']);
    assert.deepEqual(r.machine, [true, false]);
    assert.deepEqual(r.menu, [['alpha', false, 'true'], ['beta · not reachable', true, 'false']]);
    assert.deepEqual(r.options, ['one', 'two, View 2']);
    assert.deepEqual(r.reordered, ['k2', 'k3']);
    assert.equal(r.optFocus, true);
    assert.deepEqual(r.closed, [1, 'p1']);
    assert.deepEqual(r.none, [false, 'No sessions on this machine']);
  });
});

test('composer, consent dialog, screen choice and tile grid', async () => {
  await withKit({}, async ({ page, console: lines }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const out = {};
      const comp = m.composer({ targets: [{ id: 'x', name: 'agent', kind: 'claude', online: false, queued: 20, queueMax: 20 }], value: 'hello' });
      stage.append(comp);
      ui.hydrate(comp);
      const send = comp.querySelector('.ov-composer__send');
      out.blocked = { cls: comp.classList.contains('ov-composer--blocked'), area: comp.querySelector('textarea').disabled, send: send.disabled, label: send.textContent, error: comp.querySelector('.ov-composer__error').textContent };
      const sent = [];
      const ok = m.composer({ to: { id: 'y', name: 'b', online: true }, value: 'hi', onSend: (id, text) => sent.push([id, text]) });
      stage.append(ok);
      ui.hydrate(ok);
      ok.querySelector('.ov-composer__send').click();
      out.sent = sent;
      // Consent: Escape calls onLater and puts the switches back.
      const calls = [];
      const dlg = m.consentDialog({ title: 'Connect agents', body: ['p1'], agents: [{ id: 'a1', name: 'A', checked: false, args: ['--x'] }, { id: 'a2', name: 'B', checked: true }] },
        { onConnect: (ids) => calls.push(['connect', ids]), onLater: () => calls.push(['later']) });
      stage.append(dlg);
      ui.hydrate(dlg);
      dlg.showModal();
      const sw = dlg.querySelectorAll('[role="switch"]');
      out.firstFocus = document.activeElement === sw[0];
      sw[0].click();
      sw[1].click();
      out.flipped = [...sw].map((s) => s.getAttribute('aria-checked'));
      return out;
    }, URLS);
    await page.keyboard.press('Escape');
    const r2 = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const dlg = document.querySelector('.ov-consent');
      await new Promise((res) => setTimeout(res, 0));
      const out = { open: dlg.open, reset: [...dlg.querySelectorAll('[role="switch"]')].map((s) => s.getAttribute('aria-checked')) };
      dlg.showModal();
      dlg.querySelector('.ov-consent__connect').click();
      await new Promise((res) => setTimeout(res, 0));
      m.ConsentDialog.update(dlg, { title: 'Other', agents: [{ id: 'zz', name: 'Z' }] });
      out.title = dlg.querySelector('.ov-modal__title').textContent;
      const sr = m.screenRadio({ max: 12, value: null });
      document.getElementById('stage').append(sr);
      const opts = [...sr.querySelectorAll('[role="radio"]')];
      out.screens = opts.map((o) => [o.textContent, o.hidden]);
      out.moreLabel = sr.querySelector('.ov-screenradio__more').getAttribute('aria-label');
      ui.hydrate(sr);
      sr.querySelector('.ov-screenradio__more').click();
      out.afterMore = opts.filter((o) => o.hidden).length;
      const tg = m.tileGrid({ label: 'Sound', items: [{ id: 'a', label: 'A', icon: 'sound' }, { id: 'b', label: 'B', icon: 'mute' }], value: 'nope' });
      out.tiles = [...tg.querySelectorAll('[role="radio"]')].map((t) => [t.getAttribute('aria-checked'), t.tabIndex]);
      out.noTiles = m.tileGrid({ items: [] }).children.length;
      return out;
    }, URLS);
    assert.deepEqual(r.blocked, { cls: true, area: true, send: true, label: 'Send', error: 'This mailbox is offline and its queue is full.' });
    assert.deepEqual(r.sent, [['y', 'hi']]);
    assert.equal(r.firstFocus, true);
    assert.deepEqual(r.flipped, ['true', 'false']);
    assert.equal(r2.open, false);
    assert.deepEqual(r2.reset, ['false', 'true']);
    const calls = await page.evaluate(() => null);
    void calls;
    assert.equal(r2.title, 'Connect agents', 'an update naming other agents changes nothing');
    assert.ok(lines.some((l) => l.type === 'warning' && /other agents/.test(l.text)), 'and logs a warning');
    assert.deepEqual(r2.screens, [['–', false], ['1', false], ['2', false], ['3', false], ...[4, 5, 6, 7, 8, 9].map((n) => [String(n), true])]);
    assert.equal(r2.afterMore, 0);
    assert.equal(r2.moreLabel, 'Show all screens');
    assert.deepEqual(r2.tiles, [['true', 0], ['false', -1]]);
    assert.equal(r2.noTiles, 0);
  });
});

test('composer recipient picker: chosen by the keyboard or a click, the builder hears it; no event of its own', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      window.__picked = [];
      window.__events = [];
      const targets = [{ id: 'a', name: 'alpha', online: true }, { id: 'b', name: 'beta', online: true }, { id: 'c', name: 'gamma', online: true }];
      const comp = m.composer({ targets, to: 'a', onSelect: (id) => window.__picked.push(id) });
      for (const type of ['ov:recipient', 'ov:select', 'ov:change']) comp.addEventListener(type, () => window.__events.push(type));
      document.getElementById('stage').append(comp);
      ui.hydrate(comp);
      comp.querySelector('.ov-composer__to').focus();
    }, URLS);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const afterKeys = await page.evaluate(() => ({ picked: [...window.__picked], focus: document.activeElement.className, open: !document.querySelector('.ov-composer__options').hidden }));
    await page.click('.ov-composer__to');
    await page.click('.ov-composer__option:nth-child(3)');
    const r = await page.evaluate(() => ({ picked: window.__picked, events: window.__events }));
    assert.deepEqual(afterKeys, { picked: ['b'], focus: 'ov-composer__to', open: false });
    assert.deepEqual(r, { picked: ['b', 'c'], events: [] });
  });
});

test('a composer drawn anew by its update keeps counting while typed into, and its recipient picker keeps opening', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const targets = [{ id: 'a', name: 'alpha', online: true }, { id: 'b', name: 'beta', online: true }];
      const data = { targets, selected: 'a', maxBytes: 10 };
      // The application's way: every choice and every change of the targets draws it again.
      const comp = m.composer({ ...data, onSelect: (id) => m.Composer.update(comp, { ...data, selected: id, onSelect: comp.__ovData.onSelect }) });
      document.getElementById('stage').append(comp);
      ui.hydrate(comp);
      m.Composer.update(comp, { ...data, targets: [...targets, { id: 'c', name: 'gamma', online: false, queued: 1, queueMax: 5 }], onSelect: comp.__ovData.onSelect });
    }, URLS);
    const state = () => page.evaluate(() => ({
      count: document.querySelector('.ov-composer__count').textContent,
      over: document.querySelector('.ov-composer__count').classList.contains('ov-composer__count--over'),
      send: document.querySelector('.ov-composer__send').disabled,
    }));
    await page.click('.ov-composer__area');
    await page.keyboard.type('hello');
    assert.deepEqual(await state(), { count: '5 / 10', over: false, send: false });
    await page.click('.ov-composer__to');
    assert.equal(await page.$eval('.ov-composer__options', (l) => l.hidden), false, 'the redrawn picker opens');
    await page.click('.ov-composer__option:nth-child(2)');
    assert.equal(await page.$eval('.ov-composer__to .ov-composer__name', (n) => n.textContent), 'beta');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.ov-composer__to')), true, 'the focus is on the new trigger');
    // Drawn anew by the choice: still counting, and the picker opens again.
    await page.click('.ov-composer__area');
    await page.keyboard.type(' world');
    assert.deepEqual(await state(), { count: '11 / 10', over: true, send: true });
    await page.focus('.ov-composer__to');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'beta');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('.ov-composer__options', (l) => l.hidden), true);
  });
});

test('screen choice and tile picker: behaviours of their own, so bare markup works as the built one', async () => {
  await withKit({}, async ({ page }) => {
    // Each widget is built, then copied as markup only (no listener of the builder's
    // survives the copy) and hydrated; the copy is what the user works.
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const copy = (node) => {
        const box = document.createElement('div');
        box.innerHTML = node.outerHTML;
        stage.append(box);
        ui.hydrate(box);
        return box.firstElementChild;
      };
      window.__picks = [];
      const sr = copy(m.screenRadio({ max: 9, value: 3, labels: { more: 'More screens', fewer: 'Fewer screens' } }));
      sr.id = 'sr';
      sr.addEventListener('ov:screenpick', (e) => window.__picks.push(e.detail.value));
      sr.addEventListener('ov:segchange', () => window.__picks.push('segchange'));
      const tp = copy(m.tilePicker({ label: 'Sound', items: [{ id: 'a', label: 'Bell', icon: 'sound' }, { id: 'b', label: 'Hush', icon: 'mute' }], value: 'a' }));
      tp.id = 'tp';
      window.__tiles = [];
      tp.addEventListener('ov:tilepick', (e) => window.__tiles.push(e.detail.id));
    }, URLS);
    const screens = () => page.$eval('#sr', (sr) => {
      const more = sr.querySelector('.ov-screenradio__more');
      return {
        expanded: sr.classList.contains('ov-screenradio--expanded'),
        shown: [...sr.querySelectorAll('[role="radio"]')].filter((o) => !o.hidden).map((o) => o.textContent).join(''),
        more: [more.getAttribute('aria-label'), more.title, more.getAttribute('aria-expanded')],
        focus: sr.contains(document.activeElement) ? document.activeElement.textContent : null,
        checked: sr.querySelector('[aria-checked="true"]')?.textContent,
      };
    });
    assert.deepEqual(await screens(), { expanded: false, shown: '–123', more: ['More screens', 'More screens', 'false'], focus: null, checked: '3' });
    // ArrowRight from screen 3 onto the first overflow screen shows the whole list and goes there.
    await page.focus('#sr [aria-checked="true"]');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await screens(), { expanded: true, shown: '–123456789', more: ['Fewer screens', 'Fewer screens', 'true'], focus: '4', checked: '4' });
    // The overflow button collapses (the picked screen 4 stays shown) and expands again.
    await page.click('#sr .ov-screenradio__more');
    assert.deepEqual((await screens()).shown, '–1234');
    assert.deepEqual((await screens()).more, ['More screens', 'More screens', 'false']);
    await page.click('#sr .ov-screenradio__more');
    assert.deepEqual((await screens()).shown, '–123456789');
    // No screen is sent as null.
    await page.click('#sr [aria-label="Raw connection (no screen)"]');
    // From "no screen", ArrowLeft wraps onto screen 9.
    await page.click('#sr .ov-screenradio__more');
    await page.focus('#sr [aria-checked="true"]');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await screens(), { expanded: true, shown: '–123456789', more: ['Fewer screens', 'Fewer screens', 'true'], focus: '9', checked: '9' });
    assert.deepEqual(await page.evaluate(() => window.__picks), [4, null, 9]);

    // The tile picker: the trigger names the picker, its title the chosen tile.
    const trigger = () => page.$eval('#tp .ov-tilepicker__trigger', (b) => ({
      label: b.getAttribute('aria-label'), title: b.title, expanded: b.getAttribute('aria-expanded'),
      icon: b.querySelector('.ov-tilepicker__face')?.innerHTML === b.closest('.ov-tilepicker').querySelector('.ov-tile[aria-checked="true"]')?.innerHTML,
    }));
    assert.deepEqual(await trigger(), { label: 'Sound', title: 'Bell', expanded: 'false', icon: true });
    await page.click('#tp .ov-tilepicker__trigger');
    await waitFor(page, () => document.querySelector('#tp .ov-popup').matches(':popover-open'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.id), 'a', 'the open grid starts on the chosen tile');
    assert.equal((await trigger()).expanded, 'true');
    await page.click('#tp .ov-tile[data-id="b"]');
    await waitFor(page, () => !document.querySelector('#tp .ov-popup').matches(':popover-open'));
    assert.deepEqual(await trigger(), { label: 'Sound', title: 'Hush', expanded: 'false', icon: true });
    // Picking the chosen tile again only closes the grid.
    await page.click('#tp .ov-tilepicker__trigger');
    await waitFor(page, () => document.querySelector('#tp .ov-popup').matches(':popover-open'));
    await page.click('#tp .ov-tile[data-id="b"]');
    await waitFor(page, () => !document.querySelector('#tp .ov-popup').matches(':popover-open'));
    assert.deepEqual(await page.evaluate(() => window.__tiles), ['b']);
  });
});

test('consent handlers: Escape is "later", Connect passes the chosen ids', async () => {
  await withKit({}, async ({ page }) => {
    await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      window.__calls = [];
      const dlg = m.consentDialog({ title: 't', agents: [{ id: 'a1', name: 'A' }, { id: 'a2', name: 'B', checked: true }] },
        { onConnect: (ids) => window.__calls.push(['connect', ids]), onLater: () => window.__calls.push(['later']) });
      document.body.append(dlg);
      ui.hydrate(dlg);
      dlg.showModal();
      dlg.querySelectorAll('[role="switch"]')[0].click();
    }, URLS);
    await page.keyboard.press('Escape');
    await waitFor(page, () => window.__calls.length === 1);
    const r = await page.evaluate(() => {
      const dlg = document.querySelector('.ov-consent');
      const connect = dlg.querySelector('.ov-consent__connect');
      dlg.showModal();
      const first = connect.disabled;
      dlg.querySelectorAll('[role="switch"]')[1].click();
      return new Promise((res) => queueMicrotask(() => {
        const none = connect.disabled;
        dlg.querySelectorAll('[role="switch"]')[0].click();
        queueMicrotask(() => { connect.click(); res({ first, none }); });
      }));
    });
    await waitFor(page, () => window.__calls.length === 2);
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(r, { first: false, none: true });
    assert.deepEqual(calls, [['later'], ['connect', ['a1']]]);
  });
});

test('narrow rows take their compact layout with and without container queries', async () => {
  for (const cq of [true, false]) {
    await withKit({}, async ({ page }) => {
      if (!cq) {
        await page.addInitScript(() => {
          const orig = CSS.supports.bind(CSS);
          CSS.supports = (...a) => (/container/.test(a.join(' ')) ? false : orig(...a));
        });
        await page.reload();
      }
      await page.evaluate(async ([uiUrl, markupUrl]) => {
        const ui = await import(uiUrl);
        const m = await import(markupUrl);
        for (const w of [180, 320]) {
          const box = m.el('div', { id: `w${w}`, style: { width: `${w}px` } }, m.sessionRow({ name: 'n', type: 'bash', state: 'idle', where: '~/src/project', views: [{ num: 1 }] }));
          document.getElementById('stage').append(box);
          ui.hydrate(box);
        }
      }, URLS);
      const read = () => page.evaluate(() => ['w180', 'w320'].map((id) => {
        const lines = document.querySelector(`#${id} .ov-sess-lines`);
        return [lines.getBoundingClientRect().width <= 200, getComputedStyle(lines.querySelector('.ov-sess-where')).display, lines.classList.contains('ov-cq-ov-sess')];
      }));
      if (!cq) await waitFor(page, () => document.querySelector('#w180 .ov-sess-lines').classList.contains('ov-cq-ov-sess'));
      const r = await read();
      assert.deepEqual(r, [[true, 'none', !cq], [false, 'flex', false]], cq ? 'container queries' : 'width classes');
    });
  }
});

test('reduced motion: no spinner turns, no fade or entry plays, unread rows get a steady ring', async () => {
  await withKit({ reducedMotion: 'reduce' }, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const sp = m.spinner();
      const row = m.sessionRow({ name: 'a', state: 'working', enter: true });
      const unread = m.sessionRow({ name: 'b', state: 'waiting', unread: true });
      const dlg = m.modal({ title: 't', body: 'b' });
      stage.append(sp, row, unread, dlg);
      dlg.showModal();
      m.SessionRow.update(row, { name: 'a', state: 'waiting' });
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 200)));
      const cs = (n) => getComputedStyle(n);
      const glyph = sp.querySelector('.ov-spinner__glyph');
      return {
        beat: document.documentElement.getAttribute('data-beat'), running: ui.heartbeatRunning(),
        spin: cs(glyph).transform, rowAnim: row.classList.contains('ov-row--enter') || row.classList.contains('ov-row--changed'),
        modal: cs(dlg).animationName, modalDur: cs(dlg).animationDuration, btnTrans: cs(dlg.querySelector('.ov-btn')).transitionDuration,
        ring: cs(unread).boxShadow, anims: document.getAnimations().length,
      };
    }, URLS);
    assert.equal(r.running, false);
    assert.ok(r.beat == null || r.beat === '0');
    assert.equal(r.spin, 'none');
    assert.equal(r.rowAnim, false);
    assert.equal(r.modal, 'none');
    assert.equal(r.btnTrans, '0s');
    assert.equal(r.anims, 0);
    assert.match(r.ring, /inset/);
  });
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([, markupUrl]) => {
      const m = await import(markupUrl);
      const dlg = m.modal({ title: 't', body: 'b' });
      document.body.append(dlg);
      dlg.showModal();
      return getComputedStyle(dlg).animationName;
    }, URLS);
    assert.equal(r, 'ov-come-in', 'the same modal comes in with motion allowed');
  });
});

test('computed styles: state fills, selected working row, menus at the edge, on-tint rule', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const probe = (value) => { const p = m.el('i', { style: { color: value } }); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; };
      const w = m.sessionRow({ name: 'w', state: 'waiting' });
      const sel = m.sessionRow({ name: 's', state: 'working', active: true, ago: '2d', agoBand: 'week' });
      const plain = m.sessionRow({ name: 'p', state: 'idle', ago: '2d', agoBand: 'week' });
      stage.append(w, sel, plain);
      const menu = m.menu([{ label: 'One' }], { id: 'edge' });
      document.body.append(menu);
      ui.hydrate(menu);
      ui.showMenu(menu, { x: innerWidth, y: 10 });
      const rect = menu.getBoundingClientRect();
      return {
        chip: getComputedStyle(w.querySelector('.ov-sess-state')).backgroundColor,
        chipRef: probe('color-mix(in srgb, var(--waiting) 30%, var(--panel-2))'),
        selAgo: getComputedStyle(sel.querySelector('.ov-sess-ago')).color, fg: probe('var(--fg)'),
        plainAgo: getComputedStyle(plain.querySelector('.ov-sess-ago')).color, week: probe('var(--ago-week)'),
        menuRight: rect.right, width: innerWidth,
        onTint: getComputedStyle(m.badge({ text: 'x', tone: 'waiting' })).getPropertyValue('--dim'),
      };
    }, URLS);
    assert.equal(r.chip, r.chipRef);
    assert.equal(r.selAgo, r.fg);
    assert.equal(r.plainAgo, r.week);
    assert.ok(r.menuRight <= r.width - 8 + 0.5, `menu right edge ${r.menuRight} inside ${r.width} less 8`);
  });
});

test('application frame: 544px sidebar at 1,600px, drill-down at 760px', async () => {
  await withKit({ path: '/__test/app.html', viewport: { width: 1600, height: 900 } }, async ({ page }) => {
    const w = await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
    assert.equal(w, 544);
    const body = await page.evaluate(() => [getComputedStyle(document.body).fontFamily, getComputedStyle(document.querySelector('#back')).display]);
    assert.match(body[0], /system-ui/);
    assert.equal(body[1], 'none');
  });
  for (const [width, want] of [[1000, 460], [2000, 590]]) {
    await withKit({ path: '/__test/app.html', viewport: { width, height: 700 } }, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width), want);
    });
  }
  await withKit({ path: '/__test/app.html', viewport: { width: 760, height: 700 } }, async ({ page }) => {
    const read = () => page.evaluate(() => ['#sidebar', '#viewport', '#back', '#divider'].map((s) => getComputedStyle(document.querySelector(s)).display));
    assert.deepEqual(await read(), ['flex', 'none', 'none', 'none']);
    await page.evaluate(() => document.body.classList.add('drill'));
    const [side, view, back, divider] = await read();
    assert.deepEqual([side, view, back !== 'none', divider], ['none', 'flex', true, 'none']);
  });
});

test('the generated twins of ui.css and styles.css match Chromium\'s color-mix() in every theme and skin', async () => {
  const kit = loadKit();
  const sheets = RULE_SHEETS.map((f) => readFileSync(f, 'utf8'));
  const cases = [];
  for (const css of sheets) {
    const { vars } = ruleTwins(css, kit.blocks);
    const values = ruleTwinValues(css, kit.blocks);
    for (const env of ENVS) for (const [name, twin] of values[env.name]) cases.push({ env: env.name, name, expr: vars.get(name), twin });
  }
  assert.ok(cases.length >= 4 * 30, `${cases.length} twin values`);
  await withKit({}, async ({ page }) => {
    const got = await page.evaluate((cases) => {
      const root = document.documentElement;
      const attrs = { dark: {}, light: { 'data-theme': 'light' }, matrix: { 'data-skin': 'matrix' }, taluv: { 'data-skin': 'taluv' } };
      const p = document.createElement('i');
      document.body.append(p);
      const parse = (c) => {
        const m = /rgba?\(([^)]*)\)/.exec(c) ?? /color\(srgb ([^)]*)\)/.exec(c);
        const n = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        if (c.startsWith('color(')) return [n[0] * 255, n[1] * 255, n[2] * 255, n.length > 3 ? n[3] : 1];
        return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1];
      };
      return cases.map((k) => {
        for (const a of ['data-theme', 'data-skin']) root.removeAttribute(a);
        for (const [n, v] of Object.entries(attrs[k.env])) root.setAttribute(n, v);
        p.style.color = k.expr;
        const ref = parse(getComputedStyle(p).color);
        p.style.color = k.twin;
        return { ...k, ref, twin: parse(getComputedStyle(p).color) };
      });
    }, cases);
    for (const g of got) {
      const d = g.ref.map((v, i) => Math.abs(v - g.twin[i]) * (i === 3 ? 255 : 1));
      assert.ok(Math.max(...d) <= 1.01, `${g.env} ${g.name} ${g.expr}: Chromium ${g.ref} twin ${g.twin}`);
    }
  });
});

test('folder tree rails, filling a lazy folder, runner order moves, view strip and thumbnails', async () => {
  await withKit({}, async ({ page }) => {
    const r = await page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const stage = document.getElementById('stage');
      const row = (t) => m.el('div', { class: 'ov-row', role: 'treeitem', text: t });
      const tree = m.ftree([
        { key: 'a', name: 'alpha', rows: [row('a1'), row('a2')], children: [{ key: 'a/b', name: 'beta', rows: [row('b1')] }] },
        { key: 'z', name: 'zeta', lazy: true },
      ]);
      stage.append(tree);
      ui.hydrate(tree);
      const cells = (n) => [...n.querySelectorAll(':scope > .ov-ftree-rails > .ov-ftree-cell')].map((c) => `${c.dataset.owner}${c.classList.contains('ov-ftree-cell--void') ? ':void' : ''}${c.classList.contains('ov-ftree-cell--last') ? ':last' : ''}`);
      const byText = (t) => [...tree.querySelectorAll('[role="treeitem"]')].find((n) => n.textContent.trim().startsWith(t));
      const out = {
        b1: cells(byText('b1')), a2: cells(byText('a2')), beta: cells(tree.querySelector('[data-key="a/b"]')),
        lazyEmpty: tree.querySelector('.ov-ftree-sub[data-for="z"]').children[0].children.length,
      };
      m.fillSubtree(tree, 'z', [], [row('z1')]);
      out.z1 = cells(byText('z1'));
      const t2 = m.ftree([{ key: 'e', name: 'empty', lazy: true }]);
      stage.append(t2);
      m.fillSubtree(t2, 'e', [], [], []);
      const chip = t2.querySelector('[data-key="e"]');
      out.plain = [!!t2.querySelector('.ov-ftree-sub'), !!chip.querySelector('.ov-row__caret'), chip.hasAttribute('aria-expanded')];
      // Runner order: menu items move through the order behaviour.
      const items = ['one', 'two', 'three'].map((n) => m.runnerOrderItem(m.el('div', { text: n }), { id: n, name: n }));
      const list = m.runnerOrder(items);
      stage.append(list);
      ui.hydrate(list);
      const events = [];
      list.addEventListener('ov:runnerorder', (e) => events.push(e.detail));
      const menuOf = (i) => m.runnerMoveItems(i).map((x) => [x.label, x.disabled]);
      out.firstMenu = menuOf(items[0]);
      m.runnerMoveItems(items[0])[1].onSelect();
      out.order = [...list.children].filter((c) => c.dataset.ovRunnerId).map((c) => c.dataset.ovRunnerId);
      out.event = events[0] && [events[0].id, events[0].from, events[0].to, events[0].via];
      list.setAttribute('data-ov-order-off', '');
      out.offMenu = m.runnerMoveItems(items[0]).length;
      // View strip and thumbnails.
      const strip = m.views([
        { id: 'v1', kind: 'free', name: '<b>work</b>', colour: 'var(--view-1)', layout: { dir: 'row', children: [{ state: 'working', num: 1 }, { dir: 'row', children: [{ state: 'failed' }, { empty: true }] }] } },
        { id: 'direct', kind: 'direct', selected: true, layout: { state: 'waiting' } },
        { id: 'settings', kind: 'settings' },
      ]);
      stage.append(strip);
      out.tabs = [...strip.querySelectorAll('[role="tab"]')].map((t) => [t.id, t.getAttribute('aria-controls'), t.className.split(' ').filter((c) => c !== 'ov-view').join(' ')]);
      out.name = strip.querySelector('#tab-v1 .ov-view__name').textContent;
      out.bold = strip.querySelectorAll('b').length;
      out.cells = [...strip.querySelectorAll('#tab-v1 .ov-view__cell')].map((c) => [c.getAttribute('class').split(' ')[1], Math.round(Number(c.getAttribute('width')) * 100) / 100]);
      out.colourName = strip.querySelector('#tab-v1').dataset.ovViewColour;
      out.menu = [...strip.querySelectorAll('#tab-v1 .ov-menu__label')].map((l) => l.textContent);
      m.Views.update(strip, [{ id: 'v1', kind: 'free', selected: true, layout: { state: 'working' } }, { id: 'direct', kind: 'direct', selected: false }]);
      out.selected = [strip.querySelector('#tab-v1').getAttribute('aria-selected'), strip.querySelector('#tab-direct').getAttribute('aria-selected')];
      out.cells2 = strip.querySelectorAll('#tab-v1 .ov-view__cell').length;
      const st = m.splitTree({ dir: 'col', first: m.el('i'), second: { dir: 'row', first: m.el('i'), second: m.el('i') } });
      out.splitTree = [st.className, st.querySelectorAll('.ov-split--row').length, st.querySelectorAll('i').length];
      return out;
    }, URLS);
    // One cell per ancestor level (void below a last folder), then the elbow of the row's level.
    assert.deepEqual(r.a2, ['', 'a']);
    assert.deepEqual(r.beta, ['', 'a:last']);
    assert.deepEqual(r.b1, ['', 'a:void', 'a/b:last']);
    assert.equal(r.lazyEmpty, 0);
    assert.deepEqual(r.z1, [':void', 'z:last']);
    assert.deepEqual(r.plain, [false, false, false]);
    assert.deepEqual(r.firstMenu, [['Move up', true], ['Move down', false]]);
    assert.deepEqual(r.order, ['two', 'one', 'three']);
    assert.deepEqual(r.event, ['one', 0, 1, 'menu']);
    assert.equal(r.offMenu, 0);
    assert.deepEqual(r.tabs, [
      ['tab-settings', 'panel-settings', 'ov-view--settings ov-view--fixed'], ['tab-direct', 'panel-direct', 'ov-view--direct ov-view--fixed'], ['tab-v1', 'panel-v1', 'ov-view--free'],
    ]);
    assert.equal(r.name, '<b>work</b>');
    assert.equal(r.bold, 0);
    assert.deepEqual(r.cells, [['ov-view__cell--working', 6.0], ['ov-view__cell--dead', 6.0], ['ov-view__cell--empty', 6.0]]);
    assert.equal(r.colourName, 'view-1');
    assert.deepEqual(r.menu, ['Rename', 'All panes', 'Close view', 'Close view & terminals']);
    assert.deepEqual(r.selected, ['true', 'false']);
    assert.equal(r.cells2, 1);
    assert.deepEqual(r.splitTree, ['ov-split ov-split--col', 1, 3]);
  });
});
