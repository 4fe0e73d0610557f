// The page's one way to listen to the desktop shell's events.

/** Listens to the shell event name; returns a function that stops listening. */
export function listenShell(name, callback, shell = globalThis.__OMBREL_SHELL__) {
  if (!shell || typeof shell.listen !== 'function') return () => {};
  let stopped = false;
  let unlisten = null;
  const end = (fn) => {
    try { fn(); } catch { /* already gone */ }
  };
  try {
    Promise.resolve(shell.listen(name, (ev) => callback(ev?.payload))).then((fn) => {
      if (typeof fn !== 'function') return;
      if (stopped) end(fn);
      else unlisten = fn;
    }, () => {});
  } catch {
    // the bridge refused: nothing to stop
  }
  return () => {
    if (stopped) return;
    stopped = true;
    if (unlisten) end(unlisten);
  };
}
