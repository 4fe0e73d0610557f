// The boot on tools/page-harness, with the desktop's own record and with records
// given by --record: title, brand and skeleton, the instance badge, the mismatch
// page, the tab identity across loads and the catalogues in the served page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, startHarness } from './support/harness.mjs';

const skip = harnessSkip();

async function withHarness(browser, record, fn) {
  const h = await startHarness({ args: record ? ['--record', JSON.stringify(record)] : [], prefix: 'ombrel-bootH-' });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const lines = [];
    page.on('console', (m) => lines.push([m.type(), m.text()]));
    page.on('pageerror', (e) => lines.push(['pageerror', String(e)]));
    const packs = [];
    page.on('request', (r) => { if (/\/js\/(editions|app)/.test(r.url())) packs.push(new URL(r.url()).pathname); });
    await fn({ page, lines, packs, base: h.base });
  } finally {
    await context.close();
    await h.stop();
  }
}

test('boot on the page harness', { skip }, async (t) => {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(() => browser.close());

  await t.test('the desktop record: title, brand, skeleton; a second load counts 2; the catalogues', () => withHarness(browser, null, async ({ page, lines, base }) => {
    await page.goto(base);
    await page.waitForSelector('#sidebar .ov-runner-card');
    assert.equal(await page.title(), 'Ombrel Vask');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.brandEdition,
      ['topbar', 'hub-status', 'sidebar', 'divider', 'viewport', 'live'].filter((id) => document.getElementById(id)).length,
      document.getElementById('instance-badge').hidden]), ['vorn', 6, true]);
    const tab = await page.evaluate(() => sessionStorage['ombrel-client-tab']);
    await page.reload();
    await page.waitForSelector('#sidebar .ov-runner-card');
    assert.deepEqual(await page.evaluate(() => [sessionStorage['ombrel-client-tab'], sessionStorage['ombrel-client-load']]), [tab, '2']);
    assert.equal(await page.evaluate(async () => (await import('/js/core/i18n.js')).t('boot.editionMismatch.heading')), 'Edition mismatch');
    await page.evaluate(() => { localStorage['ombrel.locale'] = 'cs'; });
    await page.reload();
    const cs = await page.evaluate(async () => {
      const i18n = await import('/js/core/i18n.js');
      return [i18n.getLocale(), i18n.t('settings.updates.age.soft.title'), i18n.tn('detail.backgroundTasks', 2)];
    });
    const { CS } = await import('../../../web/js/core/i18n/cs.js');
    assert.deepEqual(cs, ['cs', 'This copy of Ombrel Vask is over 6 months old', CS.detail.backgroundTasks.few.replace('{count}', '2')]);
    for (const want of ['ombrel: ipc connected control (control)', 'ombrel: ipc connected ws local']) {
      assert.ok(lines.some(([, l]) => l === want), `${want} in ${JSON.stringify(lines)}`);
    }
    assert.deepEqual(lines.filter(([k]) => k === 'pageerror'), []);
  }));

  await t.test('--record with instance 2: the badge and the title', () => withHarness(browser, { edition: 'ardu', transport: 'ipc', instance: 2 }, async ({ page, base }) => {
    await page.goto(base);
    await page.waitForSelector('#instance-badge:not([hidden])');
    assert.equal(await page.title(), 'Ombrel Vask #2');
    assert.equal(await page.textContent('#instance-badge'), '#2');
  }));

  await t.test('--record of zan over a socket: the mismatch page, no pack', () => withHarness(browser, { edition: 'zan', transport: 'socket' }, async ({ page, lines, packs, base }) => {
    await page.goto(base);
    await page.waitForSelector('.boot-error[role="alert"]');
    assert.equal(await page.title(), 'Ombrel Vask · edition mismatch');
    assert.deepEqual(await page.$$eval('.boot-error b', (bs) => bs.map((b) => b.textContent)), ['Vorn, Zan, Tavi, Qel', 'Zan']);
    assert.ok(lines.some(([k, l]) => k === 'error'
      && l === "ombrel: edition mismatch — this build supports [ardu, zan, tavi, qel] but the hub reports 'zan'"), JSON.stringify(lines));
    assert.deepEqual(packs, []);
  }));
});
