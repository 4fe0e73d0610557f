// The reminder that this copy of the app is getting old: a title, a body, a link
// to the product's news, and the buttons Later and Update now.
import { el, button } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';

export const NEWS_URL = 'https://ombrel.example/news';

const TEXTS = {
  soft: {
    title: 'This copy of Ombrel Vask is over 6 months old',
    body: 'Newer versions include security fixes and keep up with changes in Claude Code and Codex, which update often. Ombrel Vask keeps working either way; this is just a reminder.',
    later: 'Remind me later',
    update: 'Update now',
  },
  firm: {
    title: 'This copy of Ombrel Vask is over 7 months old',
    body: 'It may be missing security fixes, and newer versions of Claude Code or Codex may not work well with it. We recommend updating. Ombrel Vask keeps working either way.',
    later: 'Not now',
    update: 'Update now',
  },
};

/** Fills a dialog's parts for the stage; answers the button to focus. */
export function buildAgeNotice(modal, stage, { onUpdate, onLater, onLink } = {}) {
  const tx = (k) => t(`settings.updates.age.${stage}.${k}`, undefined, TEXTS[stage]?.[k] ?? '');
  const later = button({ label: tx('later'), class: 'age-notice-later' });
  const update = button({ label: tx('update'), variant: 'primary', class: 'age-notice-update' });
  const link = el('a', { href: NEWS_URL, class: 'age-notice-link', text: t('settings.updates.age.link', undefined, 'What’s new in Ombrel Vask') });
  link.addEventListener('click', (e) => { e.preventDefault(); onLink?.(NEWS_URL); });
  later.addEventListener('click', () => onLater?.());
  update.addEventListener('click', () => onUpdate?.());
  modal.title.textContent = tx('title');
  modal.body.replaceChildren(el('p', { text: tx('body') }), el('p', {}, link));
  modal.actions.replaceChildren(later, update);
  return update;
}
