// Opening a web address outside the page, only through the link gate. In the
// desktop app the shell's opener hands it to the system's default handler (an
// argument vector, never a shell); in a browser it opens without opener and referrer.
import { linkTarget } from './link-target.js';

export function openExternal(address) {
  const target = linkTarget(address);
  if (target.action !== 'open') {
    console.info('ombrel: a link of this kind is not opened');
    return false;
  }
  const opener = globalThis.__OMBREL_SHELL__?.opener;
  if (opener?.openUrl) {
    Promise.resolve().then(() => opener.openUrl(target.url)).catch((err) => console.warn('ombrel: opening the address failed', err));
  } else {
    globalThis.open?.(target.url, '_blank', 'noopener,noreferrer');
  }
  return true;
}

/** Every click on a page link that opens a new window with a web address goes through the gate. */
export function initExternalLinks(doc = globalThis.document) {
  doc?.addEventListener('click', (e) => {
    const a = e.target?.closest?.('a[target="_blank"][href]');
    if (!a || !/^https?:/i.test(a.href)) return;
    e.preventDefault();
    openExternal(a.href);
  }, true);
}
