// The Developer group of the settings panel, shown in developer mode: the page's
// own developer flags (localStorage), the developer switches of the hub and the
// runner inside the app, and the interface language.
import { el, button, setting, settingKey, toggle, panelSubh, panelMetaDim } from '../../../vendor/ombrel-ui/markup.js';
import { t, getLocale, availableLocales } from '../i18n.js';
import { contribute, capability } from '../registry.js';
import { isDevMode, setDevMode } from '../devmode.js';

export const FLAGS = [
  ['ombrel.mocksettings', 'mockSettings', 'Mock runner settings'],
  ['ombrel.devreload', 'liveReload', 'Live reload'],
  ['ombrel.oscdebug', 'oscProbe', 'OSC probe overlay'],
  ['ombrel.webgl', 'webgl', 'WebGL renderer'],
  ['ombrel.externalactions', 'externalActions', 'External window actions'],
];
const NATIVE = {
  'hub.debug_log': 'hubDebug', 'runner.attach_log': 'attachLog', 'runner.state_log': 'stateLog',
  'runner.osc_log': 'oscLog', 'runner.raw_dump': 'rawDump', 'runner.debug_log': 'runnerDebug',
};
const LANGUAGES = { en: 'English', cs: 'Čeština' };

const read = (k) => { try { return globalThis.localStorage?.getItem(k) === '1'; } catch { return false; } };
const write = (k, on) => { try { if (on) globalThis.localStorage?.setItem(k, '1'); else globalThis.localStorage?.removeItem(k); } catch { /* this page only */ } };

let switches = null;
let loading = false;

function loadSwitches(slot, redraw) {
  if (loading) return;
  loading = true;
  Promise.resolve().then(() => slot.list()).then((list) => {
    loading = false;
    if (Array.isArray(list)) { switches = list; redraw(); }
  }, () => { loading = false; });
}

function drawNative(page, sc) {
  const slot = capability('diag-switches');
  if (!slot) return;
  if (!switches) {
    page.append(panelMetaDim(t('settings.developer.native.loading', undefined, 'Loading hub and runner switches…')));
    loadSwitches(slot, () => sc.rerender());
    return;
  }
  for (const group of ['hub', 'runner']) {
    const rows = switches.filter((s) => s?.group === group);
    if (!rows.length) continue;
    page.append(panelSubh(t(`settings.developer.groups.${group}`, undefined, group === 'hub' ? 'Hub' : 'Runner')));
    for (const sw of rows) {
      const name = NATIVE[sw.key];
      const label = name ? t(`settings.developer.native.${name}.label`, undefined, sw.key) : sw.key;
      const hint = [];
      if (name) hint.push(t(`settings.developer.native.${name}.desc`, undefined, ''));
      if (sw.forced_by) hint.push(el('span', { class: 'dev-forced', text: t('settings.developer.native.forcedBy', { env: sw.forced_by }, 'Held on by the environment variable {env}.') }));
      hint.push(settingKey(sw.key));
      const control = toggle({ label, checked: !!sw.on, disabled: !!sw.forced_by, onChange: (on) => {
        Promise.resolve().then(() => slot.set(sw.key, on)).then((list) => {
          if (Array.isArray(list)) switches = list;
          sc.rerender();
        }, () => sc.rerender());
      } });
      control.querySelector('[role="switch"]').dataset.key = sw.key;
      page.append(setting({ label, hint, control }));
    }
  }
  page.append(panelMetaDim(t('settings.developer.native.desc', undefined, '')));
}

function drawFlags(page, sc) {
  page.append(el('h3', { class: 'set-title', text: t('settings.developer.heading', undefined, 'Developer') }),
    panelSubh(t('settings.developer.groups.client', undefined, 'Client — this window')),
    el('p', { class: 'set-desc', text: t('settings.developer.desc', undefined, 'Dev-only flags, stored in this browser (localStorage). Most take effect after a reload.') }));
  for (const [key, name, en] of FLAGS) {
    const on = read(key);
    const label = t(`settings.developer.flags.${name}.label`, undefined, en);
    const desc = name === 'externalActions' && !sc.canTakeOver
      ? t('settings.developer.flags.externalActions.descNoTakeOver', undefined, '')
      : t(`settings.developer.flags.${name}.desc`, undefined, '');
    const control = toggle({ label, checked: on, onChange: (v) => { write(key, v); sc.rerender(); } });
    const sw = control.querySelector('[role="switch"]');
    sw.title = on ? t('settings.developer.toggleOnTitle', undefined, 'On — click to turn off') : t('settings.developer.toggleOffTitle', undefined, 'Off — click to turn on');
    sw.dataset.key = key;
    page.append(setting({ label, hint: [desc, settingKey(key)], control }));
  }
  drawNative(page, sc);
  const select = el('select', { class: 'ov-field__input dev-locale', 'aria-label': t('settings.developer.language.label', undefined, 'Language') });
  for (const code of availableLocales()) {
    const o = el('option', { value: code, text: LANGUAGES[code] ?? code });
    if (code === getLocale()) o.selected = true;
    select.append(o);
  }
  select.addEventListener('change', () => {
    try { globalThis.localStorage?.setItem('ombrel.locale', select.value); } catch { /* stays */ }
    globalThis.location?.reload();
  });
  page.append(setting({ label: t('settings.developer.language.label', undefined, 'Language'), hint: [t('settings.developer.language.hint', undefined, ''), settingKey('ombrel.locale')], control: select }));
  const leave = button({ label: t('settings.developer.leaveMode', undefined, 'Leave developer mode'), variant: 'danger', class: 'dev-leave', onClick: () => setDevMode(false) });
  leave.title = t('settings.developer.leaveModeTitle', undefined, 'Hides this section and the test/dev update channels again');
  page.append(el('div', { class: 'set-form__actions' }, button({ label: t('settings.developer.reloadToApply', undefined, 'Reload to apply'), onClick: () => globalThis.location?.reload() }), leave));
}

contribute('settings-group', {
  id: 'dev',
  label: t('settings.developer.groupLabel', undefined, 'Developer'),
  when: () => isDevMode(),
  items: [{ id: 'developer', label: t('settings.developer.flagsItemLabel', undefined, 'Flags'), render: drawFlags }],
});
