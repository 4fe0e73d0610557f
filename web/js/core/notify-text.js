// Titles and bodies of the desktop notifications.
import { t, tn } from './i18n.js';

export const MAX_NAMES = 4;

const unnamed = () => t('notify.unnamedSession', undefined, 'A session');

export function waitingToast(names) {
  const list = (names ?? []).map((n) => (typeof n === 'string' && n.trim() ? n : unnamed()));
  const title = t('notify.waitingTitle', undefined, 'Ombrel Vask — waiting for you');
  if (list.length <= 1) {
    return { title, body: t('notify.waitingBody', { name: list[0] ?? unnamed() }, '{name} finished and is waiting.') };
  }
  let shown = list.slice(0, MAX_NAMES).join(', ');
  if (list.length > MAX_NAMES) shown = t('notify.waitingMore', { names: shown, rest: list.length - MAX_NAMES }, '{names} +{rest}');
  return { title, body: tn('notify.waitingCount', list.length, { names: shown }, { other: '{count} waiting: {names}' }) };
}

export function cacheToast(name, minutes) {
  return {
    title: t('notify.cacheTitle', undefined, 'Ombrel Vask — prompt cache about to expire'),
    body: t('notify.cacheBody', { name: typeof name === 'string' && name ? name : unnamed(), minutes },
      '{name}: the cache expires in {minutes} min. Continue, or compact.'),
  };
}
