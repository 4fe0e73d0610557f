// The connection word of a machine with its dot, for the settings pages.
import { el, connDot } from '../../../vendor/ombrel-ui/markup.js';
import { t } from '../i18n.js';

const KNOWN = new Set(['open', 'connecting', 'closed']);

export function connStatus(status) {
  const conn = KNOWN.has(status) ? status : 'connecting';
  const words = {
    open: t('settings.machine.status.online', undefined, 'online'),
    connecting: t('settings.machine.status.connecting', undefined, 'connecting'),
    closed: t('settings.machine.status.offline', undefined, 'offline'),
  };
  const dot = connDot(conn);
  dot.removeAttribute('role');
  dot.removeAttribute('aria-label');
  dot.removeAttribute('title');
  dot.setAttribute('aria-hidden', 'true');
  const word = KNOWN.has(status) ? words[status] : String(status ?? words.connecting);
  return el('span', { class: 'set-status', data: { conn } }, dot, el('span', { class: 'set-status__word', text: word }));
}
