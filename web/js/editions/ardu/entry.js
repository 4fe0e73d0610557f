// The desktop edition's pack: every connection is an IPC channel into the hub of
// the same process, and the desktop services come through the shell's IPC commands.
// The boot imports it once, before the application.

import { provide } from '../../core/registry.js';
import { IpcChannel, invoke } from '../../transport/ipc.js';

// 1–2. The backup of local storage and the move to the app origin come here, first:
//      while the page moves, this module must never finish loading.

// 3. Each connection URL gets a channel of its own.
provide('transport', (url) => new IpcChannel(url));

// 4–6. Desktop notifications, the attention style and the dock sink come here.

// 7. Legal documents, the developer switches of hub and runner, and custom commands.
provide('legal-docs', {
  open: (which) => invoke('open_legal', { which }),
});
provide('diag-switches', {
  list: () => invoke('diag_switches', {}),
  set: (key, on) => invoke('diag_set', { key, on }),
});
provide('native-add-custom', (runnerId, { id, label, args } = {}) =>
  invoke('ombrel_add_custom_type', { id, label, args }));
// The runner-settings editor's factory (`runner-editor`) comes here.

// 8. The update module starts here.
