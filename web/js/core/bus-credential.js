// A connected provider's credential dialog and the confirmations of its changes, for the
// bus settings page. The credential lives only in the dialog's text node: it is never
// stored or logged, and the node goes when the dialog closes.
import { el, button } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { openDialog } from './dialog.js';
import { askConfirm } from './confirm.js';

export function showCredential(name, credential, showToast) {
  let code = el('pre', { class: 'bus-credential' }, el('code', { text: credential }));
  const done = button({ label: t('bus.connected.done', undefined, 'Done'), variant: 'primary', class: 'bus-credential-done' });
  const copy = button({ label: t('bus.connected.copy', undefined, 'Copy'), onClick: () => {
    const text = code?.textContent ?? '';
    // A clipboard that refuses is silent: the credential stays shown until Done.
    Promise.resolve().then(() => navigator.clipboard.writeText(text)).then(() => showToast?.(t('bus.connected.copied', undefined, 'Copied.')), () => {});
  } });
  const dlg = openDialog({
    title: t('bus.connected.credentialTitle', { name }, 'Credential of {name}'),
    body: el('div', {}, el('p', { text: t('bus.connected.credentialBody', undefined, 'Give it to the provider\'s program now. It is shown only this once; Ombrel Vask keeps only its fingerprint.') }), code),
    actions: [copy, done], escape: true, className: 'bus-credential-modal', focus: done,
    onClose: () => { code.remove(); code = null; },
  });
  done.addEventListener('click', () => dlg.close());
  return dlg;
}

export const confirmRenew = (name) => askConfirm({
  title: t('bus.connected.renewConfirm', { name }, 'Give {name} a new credential?'),
  message: t('bus.connected.renewConfirmBody', undefined, 'Its connection ends; it connects again only with the new one.'),
  danger: false,
});

export const confirmRemove = (name) => askConfirm({
  title: t('bus.connected.removeConfirm', { name }, 'Remove {name}?'),
  message: t('bus.connected.removeConfirmBody', undefined, 'Its connection ends and messages to it fail.'),
  danger: true,
});
