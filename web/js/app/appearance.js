// The window's look: colour theme, terminal theme, skin, density and whether
// Ctrl+C copies in a terminal. Applied at start before the first render.
import { t } from '../core/i18n.js';

export const SKINS = [
  { id: 'default', label: () => t('settings.skin.default', undefined, 'Default') },
  { id: 'matrix', label: () => t('settings.skin.matrix', undefined, 'Matrix') },
];
export const DENSITIES = [
  { id: 'normal', label: () => t('settings.density.normal', undefined, 'Normal') },
  { id: 'compact', label: () => t('settings.density.compact', undefined, 'Compact') },
  { id: 'touch', label: () => t('settings.density.touch', undefined, 'Touch') },
];
const K = { theme: 'ombrel-theme', term: 'ombrel-term-theme', ctrlc: 'ombrel-term-ctrlc-copy', skin: 'ombrel-skin', density: 'ombrel-density' };

function read(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return typeof v === 'string' && v ? v : fallback;
  } catch {
    return fallback;
  }
}
function write(key, value) {
  try { localStorage.setItem(key, value); } catch { /* this page only */ }
}
const root = () => document.documentElement;
const dispatch = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail }));

/** term: {setTerminalMode, setCtrlCCopies, getCtrlCCopies}; syncTerms() recolours every terminal on screen. */
export function createAppearance({ term = {}, syncTerms = () => {} } = {}) {
  let termTheme = 'app';

  function applyTheme(v) {
    root().dataset.theme = v;
    if (termTheme === 'app') syncTerms();
  }
  function applySkin(v) {
    if (v === 'default') delete root().dataset.skin;
    else root().dataset.skin = v;
  }
  function applyDensity(v) {
    if (v === 'normal') delete root().dataset.density;
    else root().dataset.density = v;
  }

  function start() {
    const theme = read(K.theme, 'dark');
    termTheme = read(K.term, 'app');
    term.setCtrlCCopies?.(read(K.ctrlc, '0') === '1');
    term.setTerminalMode?.(termTheme);
    applyTheme(theme);
    applySkin(read(K.skin, 'default'));
    applyDensity(read(K.density, 'normal'));
  }

  const api = {
    SKINS, DENSITIES, start,
    getTheme: () => root().dataset.theme || 'dark',
    setTheme(v) {
      applyTheme(v);
      write(K.theme, v);
      dispatch('ombrel-theme-change', v);
    },
    getTerminalTheme: () => termTheme,
    setTerminalTheme(v) {
      termTheme = v;
      term.setTerminalMode?.(v);
      syncTerms();
      write(K.term, v);
      dispatch('ombrel-theme-change', v);
    },
    getCtrlCCopy: () => !!term.getCtrlCCopies?.(),
    setCtrlCCopy(on) {
      term.setCtrlCCopies?.(!!on);
      write(K.ctrlc, on ? '1' : '0');
    },
    setSkin(v) {
      if (!SKINS.some((s) => s.id === v)) return;
      applySkin(v);
      write(K.skin, v);
      dispatch('ombrel-skin-change', v);
    },
    setDensity(v) {
      if (!DENSITIES.some((d) => d.id === v)) return;
      applyDensity(v);
      write(K.density, v);
      dispatch('ombrel-density-change', v);
    },
  };
  return api;
}
