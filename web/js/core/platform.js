// Where the page runs: inside the desktop shell or a browser, and on which system.

function platformText() {
  const nav = globalThis.navigator;
  return nav?.platform || nav?.userAgent || '';
}

/** The desktop shell injected its script bridge into the page. */
export function isDesktopShell() {
  return globalThis.__OMBREL_SHELL__ != null;
}

export function isMac() {
  const text = platformText();
  return text.includes('Mac') && !/iPhone|iPad|iPod/.test(text);
}

export function isLinux() {
  return platformText().includes('Linux') && !(globalThis.navigator?.userAgent ?? '').includes('Android');
}
