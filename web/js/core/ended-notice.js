// The notice over a terminal whose session ended: how it ended, and what can be done.
import { notice, button } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { isExited } from './session-state.js';

export function endedReasonKey(s) {
  if (typeof s?.exit_code !== 'number') return 'ended.unknown';
  return s.exit_code === 0 ? 'ended.clean' : 'ended.code';
}

export function endedLines(s) {
  const key = endedReasonKey(s);
  const fallback = { 'ended.clean': 'It finished normally (exit code 0).', 'ended.code': 'It ended with exit code {code}.', 'ended.unknown': 'The exit code is not known.' }[key];
  return { title: t('ended.title', undefined, 'Session ended'), reason: t(key, { code: s?.exit_code }, fallback) };
}

/** Puts, keeps or removes the ended notice in host; rebuilt only when what it says changes. */
export function syncEndedNotice(host, s, actions) {
  const old = host.querySelector(':scope > .ended-notice');
  if (!isExited(s)) {
    old?.remove();
    return null;
  }
  const { title, reason } = endedLines(s);
  const sig = JSON.stringify([title, reason, actions?.resume?.label ?? null, !!actions?.close]);
  if (old && old.dataset.sig === sig) return old;
  const buttons = [];
  if (actions?.resume) buttons.push(button({ label: actions.resume.label, title: actions.resume.title, size: 'sm', variant: 'primary', onClick: () => actions.resume.run() }));
  if (actions?.close) buttons.push(button({ label: t('ended.close', undefined, 'Close'), title: t('ended.closeTitle', undefined, 'Close this session — it is gone from the list'), size: 'sm', onClick: () => actions.close() }));
  const n = notice({ title, body: reason, tone: 'error', solid: true, actions: buttons });
  n.setAttribute('role', 'status');
  n.classList.add('ended-notice');
  n.dataset.sig = sig;
  for (const type of ['click', 'mousedown']) n.addEventListener(type, (e) => e.stopPropagation());
  if (old) old.replaceWith(n);
  else host.append(n);
  return n;
}
