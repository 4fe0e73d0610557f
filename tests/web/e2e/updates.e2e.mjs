// The update face on the whole page: the pill and the offer dialog from a published
// state, Later and a declined state after a reload, a download that cannot be
// closed, a failure, a copy that cannot replace itself; and developer mode turned on
// by the hidden gesture, with the Developer group, the test and dev channels and a
// hub switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] } };
const base = { channel: 'prod', current: '1.2.0', build: 'abc123', install: { kind: 'ok' } };
const offer = (extra = {}) => ({ ...base, status: { kind: 'available', version: '1.2.3', notes: '# New\n- one\n<b>raw</b>', declined: false, ...extra } });

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(first, storage = {}) {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(([st, items]) => {
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      window.__hub.answers.update_state = () => st;
      window.__hub.answers.diag_switches = () => window.__switches;
      window.__hub.answers.diag_set = ({ key, on }) => {
        if (!window.__switches.some((s) => s.key === key)) throw new Error(`unknown developer switch ${key}`);
        window.__switches = window.__switches.map((s) => (s.key === key ? { ...s, on } : s));
        return window.__switches;
      };
      window.__switches = [
        { key: 'hub.debug_log', group: 'hub', on: false, forced_by: null },
        { key: 'runner.attach_log', group: 'runner', on: true, forced_by: 'OMBREL_ATTACH_LOG' },
      ];
    }, 0);
  }, [first, storage]);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  return page;
}
const emit = (page, st) => page.evaluate((s) => window.__hub.emit('ombrel://update', s), st);
const invoked = (page, cmd) => page.evaluate((c) => window.__hub.invokes.filter((x) => x.cmd === c).map((x) => x.args), cmd);

test('an offer: the pill and the dialog once; Later dismisses; declined after a reload keeps it shut', async () => {
  const page = await open({ ...base, status: { kind: 'idle' } });
  await emit(page, offer());
  await page.waitForSelector('.update-dialog .update-install');
  assert.equal(await page.$eval('#update-pill', (b) => b.textContent), '↻ 1.2.3');
  // The kit's badge button: an accent pill, not the browser's own button.
  const pillLook = (p) => p.$eval('#update-pill', (b) => {
    const cs = getComputedStyle(b);
    return [b.classList.contains('ov-badge--button'), [...b.classList].find((c) => /^ov-badge--(accent|plain)$/.test(c)), cs.borderTopStyle, cs.borderRadius, cs.backgroundColor !== 'rgba(0, 0, 0, 0)', b.title];
  });
  assert.deepEqual(await pillLook(page), [true, 'ov-badge--accent', 'none', '999px', true, 'Version 1.2.3 is available. Click for details.']);
  assert.equal(await page.$eval('.update-dialog .release-notes', (n) => n.innerHTML), '<h4>New</h4><ul><li>one</li></ul><p>&lt;b&gt;raw&lt;/b&gt;</p>');
  await page.click('.update-dialog .update-later');
  await page.waitForSelector('.update-dialog', { state: 'detached' });
  assert.deepEqual(await invoked(page, 'update_dismiss'), [{ version: '1.2.3' }]);
  await emit(page, offer());
  // The event is handled as it is emitted: the dialog would be there now.
  assert.equal(await page.$$eval('.update-dialog', (n) => n.length), 0, 'not opened by itself again');
  await page.context().close();
  const again = await open(offer({ declined: true }));
  await again.waitForSelector('#update-pill:not([hidden])');
  assert.ok(await again.$eval('#update-pill', (b) => b.classList.contains('update-pill--declined')));
  assert.deepEqual((await pillLook(again)).slice(0, 4), [true, 'ov-badge--plain', 'none', '999px']);
  assert.equal(await again.$$eval('.update-dialog', (n) => n.length), 0);
  await again.context().close();
});

test('downloading cannot be closed; failed says so; a read-only copy shows the cannot-update block', async () => {
  const page = await open({ ...base, status: { kind: 'idle' } });
  await emit(page, { ...base, status: { kind: 'downloading', version: '1.2.3', downloaded: 1000, total: 4000 } });
  await page.waitForSelector('.update-dialog .update-bar');
  // The next step widens the same bar over 200 ms: the fill's width is a running transition.
  const step = await page.evaluate((st) => {
    const bar = document.querySelector('.update-dialog .update-bar');
    window.__hub.emit('ombrel://update', st);
    const now = document.querySelector('.update-dialog .update-bar');
    const fill = now.firstElementChild;
    const widening = fill.getAnimations().filter((a) => a.transitionProperty === 'width').map((a) => a.effect.getTiming().duration);
    return { same: now === bar, width: fill.style.width, widening };
  }, { ...base, status: { kind: 'downloading', version: '1.2.3', downloaded: 3000, total: 4000 } });
  assert.deepEqual(step, { same: true, width: '75%', widening: [200] });
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.$$eval('.update-dialog[open]', (n) => n.length), 1);
  await emit(page, { ...base, status: { kind: 'failed', error: 'signature mismatch' } });
  await page.waitForSelector('.update-dialog .ov-modal__title >> text=Update failed');
  assert.ok((await page.$eval('.update-dialog .ov-modal__body', (n) => n.textContent)).includes('signature mismatch'));
  await page.click('.update-dialog .update-close');
  await emit(page, { ...offer({ version: '1.2.4' }), install: { kind: 'readOnly' } });
  await page.waitForSelector('.update-dialog .update-cant');
  assert.equal(await page.$$eval('.update-dialog .update-install', (n) => n.length), 0);
  await page.context().close();
});

test('a copy that cannot replace itself says why, kind by kind, and offers no install', async () => {
  const page = await open({ ...base, status: { kind: 'idle' } });
  const cases = [
    [{ kind: 'notInstalled' }, ['This copy can’t update itself', 'This copy is not in an install folder (no .ombrel-install beside bin/), so there is nothing an update could replace.']],
    [{ kind: 'readOnly' }, ['This copy can’t update itself', 'Ombrel Vask is running from a volume it cannot write to — its disk image, most likely. Drag it onto Applications and open it from there.']],
    [{ kind: 'translocated', origin: '/Applications/Ombrel Vask.app' }, ['This copy can’t update itself',
      'macOS is running Ombrel Vask from a temporary copy, so it cannot replace itself. Download it again and drag it from the disk image onto Applications in Finder — copying it with Terminal brings the problem back.',
      'The copy you installed is at /Applications/Ombrel Vask.app — that is the one to replace.']],
    [{ kind: 'packageManager' }, ['This copy was installed from a system package, so update it through your package manager. Your running sessions are not affected.']],
  ];
  for (const [install, lines] of cases) {
    await emit(page, { ...offer({ version: `1.2.${cases.findIndex((c) => c[0] === install) + 4}` }), install });
    await page.waitForSelector('.update-dialog[open] .update-cant');
    assert.deepEqual(await page.$$eval('.update-dialog[open] .update-cant p', (ps) => ps.map((p) => p.textContent)), lines, install.kind);
    assert.equal(await page.$$eval('.update-dialog .update-install', (n) => n.length), 0);
    await page.click('.update-dialog .update-close');
    await page.waitForSelector('.update-dialog[open]', { state: 'detached' });
  }
  await page.context().close();
});

test('ten Ctrl+Shift clicks on the Version chip turn developer mode on; a hub switch calls diag_set', async () => {
  const page = await open({ ...base, status: { kind: 'upToDate' } });
  await page.evaluate(() => window.ombrelOpenSettings('about'));
  await page.waitForSelector('.about-version');
  for (let i = 0; i < 10; i += 1) await page.click('.about-version', { modifiers: ['Control', 'Shift'] });
  await page.waitForSelector('.ov-settingsshell__item[data-id="developer"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel.devmode')), '1');
  await page.click('.ov-settingsshell__item[data-id="updates"]');
  await page.waitForSelector('.ov-seg [data-value="dev"]');
  await page.click('.ov-settingsshell__item[data-id="developer"]');
  await page.waitForSelector('[role="switch"][data-key="hub.debug_log"]');
  assert.ok(await page.$eval('[role="switch"][data-key="runner.attach_log"]', (s) => s.disabled));
  assert.ok((await page.textContent('.set-page')).includes('Held on by the environment variable OMBREL_ATTACH_LOG.'));
  await page.click('[role="switch"][data-key="hub.debug_log"]');
  await page.waitForFunction(() => window.__hub.invokes.some((c) => c.cmd === 'diag_set'));
  assert.deepEqual(await invoked(page, 'diag_set'), [{ key: 'hub.debug_log', on: true }]);
  await page.waitForSelector('[role="switch"][data-key="hub.debug_log"][aria-checked="true"]');
  // Čeština: stored, and the page comes back in Czech.
  await Promise.all([page.waitForNavigation(), page.selectOption('.dev-locale', 'cs')]);
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel.locale')), 'cs');
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.evaluate(() => window.ombrelOpenSettings('developer'));
  await page.waitForSelector('.dev-leave >> text=Opustit vývojářský režim');
  assert.equal(await page.$eval('.dev-locale', (s) => s.value), 'cs');
  // A failed update speaks Czech too.
  await emit(page, { ...base, status: { kind: 'failed', error: 'x' } });
  await page.waitForSelector('.update-dialog .ov-modal__title >> text=Aktualizace selhala');
  assert.deepEqual(await page.$$eval('.update-dialog .ov-modal__body p', (ps) => ps.map((p) => p.textContent)),
    ['x', '', 'Aplikace nebyla změněna. Zkuste to později, nebo si novou verzi stáhněte ručně.']);
  await page.click('.update-dialog .update-close');
  await page.waitForSelector('.update-dialog', { state: 'detached' });
  // Leaving developer mode moves the panel to Appearance.
  await page.click('.dev-leave');
  await page.waitForSelector('.ov-settingsshell__item[data-id="developer"]', { state: 'detached' });
  assert.equal(await page.evaluate(() => window.__ombrelApp.settings.current()), 'appearance');
  await page.context().close();
});

test('the age notice: soft and firm texts; Later snoozes once per page; Update now checks and opens the Channel page; it closes when the stage goes', async () => {
  const page = await open({ ...base, status: { kind: 'idle' }, ageNotice: 'soft' });
  await page.waitForSelector('.age-notice[open] .age-notice-update');
  const texts = async () => page.$eval('.age-notice', (d) => [d.querySelector('.ov-modal__title')?.textContent,
    d.querySelector('.age-notice-later').textContent, d.querySelector('.age-notice-update').textContent,
    document.activeElement === d.querySelector('.age-notice-update')]);
  assert.deepEqual(await texts(), ['This copy of Ombrel Vask is over 6 months old', 'Remind me later', 'Update now', true]);
  assert.match(await page.$eval('.age-notice', (d) => d.textContent), /Ombrel Vask keeps working either way; this is just a reminder\./);
  await page.click('.age-notice .age-notice-later');
  await page.waitForSelector('.age-notice', { state: 'detached' });
  assert.equal((await invoked(page, 'update_age_snooze')).length, 1);
  // closed once in this page's life: a later state with a stage opens nothing
  await emit(page, { ...base, status: { kind: 'idle' }, ageNotice: 'firm' });
  assert.equal(await page.$$eval('.age-notice', (n) => n.length), 0);
  await page.context().close();

  const firm = await open({ ...base, status: { kind: 'idle' }, ageNotice: 'firm' });
  await firm.waitForSelector('.age-notice[open]');
  assert.deepEqual(await firm.$eval('.age-notice', (d) => [d.querySelector('.ov-modal__title')?.textContent, d.querySelector('.age-notice-later').textContent]),
    ['This copy of Ombrel Vask is over 7 months old', 'Not now']);
  // the stage going away closes the notice without a snooze
  await emit(firm, { ...base, status: { kind: 'idle' }, ageNotice: null });
  await firm.waitForSelector('.age-notice', { state: 'detached' });
  assert.equal((await invoked(firm, 'update_age_snooze')).length, 0);
  await firm.context().close();

  const now = await open({ ...base, status: { kind: 'idle' }, ageNotice: 'soft' });
  await now.waitForSelector('.age-notice[open] .age-notice-update');
  await now.click('.age-notice .age-notice-update');
  await now.waitForSelector('.age-notice', { state: 'detached' });
  assert.equal((await invoked(now, 'update_check_now')).length, 1);
  await now.waitForSelector('#stage .set-page[data-item="updates"]');
  // the check's offer opens the dialog, although this page declined it before
  await emit(now, offer({ declined: true }));
  await now.waitForSelector('.update-dialog .update-install');
  await now.context().close();

  // an offer pushes the notice aside: after Later it does not come back
  const pushed = await open({ ...base, status: { kind: 'idle' }, ageNotice: 'soft' });
  await pushed.waitForSelector('.age-notice[open]');
  await emit(pushed, { ...offer(), ageNotice: 'soft' });
  await pushed.waitForSelector('.update-dialog .update-later');
  assert.equal(await pushed.$$eval('.age-notice', (n) => n.length), 0);
  await pushed.click('.update-dialog .update-later');
  await pushed.waitForSelector('.update-dialog', { state: 'detached' });
  await emit(pushed, { ...offer({ declined: true }), ageNotice: 'soft' });
  assert.equal(await pushed.$$eval('.age-notice', (n) => n.length), 0, 'the notice shows once per page life');
  assert.equal((await invoked(pushed, 'update_age_snooze')).length, 0);
  await pushed.context().close();
});
