// The page's use of the kit's builders against the real runner and hub on tools/page-harness:
// the stage is the shown view's panel and takes its colour; the notice over a pane whose
// session ended carries the kit's icon and speaks as a status; the settings' form inputs are
// the kit's fields.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { harnessSkip, openApp } from './support/harness.mjs';

const skip = harnessSkip();
const CARD = '#sidebar .ov-runner-card[data-rid="local"]';

// The stage's ground and the ground its view's colour asks for, as the bytes they paint.
const stageLook = (page) => page.evaluate(() => {
  const stage = document.getElementById('stage');
  const tab = document.querySelector('.ws-tabs .ov-view[aria-selected="true"]');
  const colour = tab.style.getPropertyValue('--ov-view-colour') || 'var(--accent)';
  const c2d = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d');
  const paint = (c) => { c2d.clearRect(0, 0, 1, 1); c2d.fillStyle = c; c2d.fillRect(0, 0, 1, 1); return [...c2d.getImageData(0, 0, 1, 1).data].join(','); };
  const probe = document.createElement('i');
  probe.style.backgroundColor = `color-mix(in srgb, ${colour} 18%, var(--panel))`;
  document.body.append(probe);
  const want = paint(getComputedStyle(probe).backgroundColor);
  probe.remove();
  return {
    role: stage.getAttribute('role'), labelledBy: stage.getAttribute('aria-labelledby'), tab: tab.id,
    bg: paint(getComputedStyle(stage).backgroundColor), want, panel: paint(getComputedStyle(document.body).getPropertyValue('--panel')),
  };
});

test('the page builds with the kit on the harness', { skip }, async (t) => {
  const { h, page, errors } = await openApp(t, { prefix: 'ombrel-kit-' });
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(work, { recursive: true });

  await t.test('the stage is the shown view\'s panel and takes its colour, view by view', async () => {
    const direct = await stageLook(page);
    assert.equal(direct.role, 'tabpanel');
    assert.equal(direct.labelledBy, direct.tab);
    assert.equal(direct.bg, direct.want);
    assert.notEqual(direct.bg, direct.panel, 'the tint shows');
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#stage .ws-pane .ov-emptypane');
    const free = await stageLook(page);
    assert.notEqual(free.tab, direct.tab);
    assert.equal(free.labelledBy, free.tab);
    assert.equal(free.bg, free.want);
  });

  await t.test('a pane whose shell exits shows the kit\'s ended notice: error icon, spoken as a status', async () => {
    const before = await page.$$eval(`${CARD} .ov-row--session[data-sid]`, (rs) => rs.map((r) => r.dataset.sid));
    await page.evaluate((c) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', c, () => {}), work);
    const sid = await (await page.waitForFunction((b) => [...document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]')]
      .map((r) => r.dataset.sid).find((s) => !b.includes(s)), before, { timeout: 20000 })).jsonValue();
    await page.dragAndDrop(`${CARD} .ov-row--session[data-sid="${sid}"] .ov-sess-name`, '#stage .ws-pane');
    await page.waitForSelector('#stage .ws-pane .xterm-helper-textarea');
    await page.waitForFunction(() => /\$|#/.test(document.querySelector('#stage .ws-pane .xterm-rows')?.textContent ?? ''), null, { timeout: 20000 });
    await page.focus('#stage .ws-pane .xterm-helper-textarea');
    await page.keyboard.type('exit\n');
    const notice = await page.waitForSelector('#stage .ws-pane .ended-notice', { timeout: 20000 });
    const got = await notice.evaluate((n) => ({
      role: n.getAttribute('role'), tone: n.classList.contains('ov-notice--error'),
      icon: !!n.querySelector(':scope > .ov-notice__icon[aria-hidden="true"] > .ov-icon--error'),
      title: n.querySelector('.ov-notice__title').textContent, body: n.querySelector('.ov-notice__body').textContent,
      iconShown: n.querySelector('.ov-notice__icon').getBoundingClientRect().width > 0,
    }));
    assert.deepEqual(got, { role: 'status', tone: true, icon: true, title: 'Session ended', body: got.body, iconShown: true });
    assert.match(got.body, /exit code/);
  });

  await t.test('the add-command form\'s inputs are the kit\'s labelled fields', async () => {
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
    await page.click('.set-add');
    const id = await page.waitForSelector('.set-cid');
    const got = await id.evaluate((input) => {
      const f = input.closest('.ov-field');
      const cs = getComputedStyle(input);
      return {
        field: !!f, label: f?.querySelector(`label[for="${input.id}"]`)?.textContent, cls: input.classList.contains('ov-field__input'),
        border: cs.borderTopWidth, args: document.querySelector('.set-cargs')?.closest('.ov-field')?.querySelector('label')?.textContent,
      };
    });
    assert.deepEqual(got, { field: true, label: 'id', cls: true, border: '1px', args: 'spawn args' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.set-cid', { state: 'detached' });
  });

  assert.deepEqual(errors, []);
});
