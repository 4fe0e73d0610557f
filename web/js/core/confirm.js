// Confirmations: Cancel and one confirm button; a danger confirmation starts on Cancel.
import { el, button } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { openDialog } from './dialog.js';

export function openConfirm({ title, message, confirmText, danger = false, onConfirm, onCancel } = {}) {
  const cancel = button({ label: t('common.cancel', undefined, 'Cancel') });
  const ok = button({ label: confirmText ?? t('common.ok', undefined, 'OK'), variant: danger ? 'danger' : 'primary' });
  if (danger) ok.classList.add('ov-btn--solid');
  let done = false;
  const dlg = openDialog({
    title,
    body: message ? el('p', { text: String(message) }) : null,
    actions: [cancel, ok],
    escape: true,
    backdrop: true,
    focus: danger ? cancel : ok,
    onDismiss: () => { if (!done) { done = true; onCancel?.(); } },
  });
  cancel.addEventListener('click', () => {
    if (done) return;
    done = true;
    dlg.close();
    onCancel?.();
  });
  ok.addEventListener('click', () => {
    if (done) return;
    done = true;
    dlg.close();
    onConfirm?.();
  });
  return dlg;
}

export function askConfirm(options = {}) {
  return new Promise((resolve) => {
    openConfirm({ ...options, onConfirm: () => resolve(true), onCancel: () => resolve(false) });
  });
}

/** What to confirm (nothing, a text or {title, message, confirmText, danger}) answered. */
export function resolveConfirm(confirm, override) {
  if (!confirm) return Promise.resolve(true);
  const ask = typeof confirm === 'string' ? { message: confirm } : confirm;
  if (typeof override === 'function') return Promise.resolve(override(ask)).then((v) => !!v);
  return askConfirm({
    title: ask.title ?? t('common.confirmQuestion', undefined, 'Confirm?'),
    message: ask.message,
    confirmText: ask.confirmText ?? t('common.confirm', undefined, 'Confirm'),
    danger: ask.danger !== false,
  });
}
