// The desktop edition's pack: every connection is an IPC channel into the hub of
// the same process, and the desktop services come through the shell's IPC commands.
// The boot imports it once, before the application.

import { provide, contribute } from '../../core/registry.js';
import { IpcChannel, invoke } from '../../transport/ipc.js';
import { ombrelConfig } from '../../env.js';
import { installBackup, moveIfOld } from '../../core/webstore.js';
import { osAttentionSink, rumbleCall } from '../../core/attention-os.js';
import { listenShell } from '../../core/shell-listen.js';
import { createRunnerEditor } from '../../core/settings/runner-editor.js';
import { nativeAddCustomType } from '../../core/settings/native-add.js';
import { initUpdates } from '../../core/updates.js';

// 1–2. The backup of local storage first, then the one move off the old origin:
//      while the page moves, this module never finishes loading.
let backedUp;
try {
  backedUp = installBackup({ save: (json) => invoke('webstore_save', { json }) });
} catch (err) {
  console.warn('ombrel: the settings backup could not start', err);
  backedUp = Promise.resolve(false);
}
if (await moveIfOld({ moveTo: ombrelConfig().moveTo, backedUp })) await new Promise(() => {});

// 3. Each connection URL gets a channel of its own.
provide('transport', (url) => new IpcChannel(url));

// 4–6. Desktop notifications, the attention style and the dock sink.
const dock = osAttentionSink(rumbleCall(invoke));
contribute('attention', dock);
provide('desktop-toast', {
  notify: ({ title, body, rid, sid }) => invoke('notify_session', { title, body, rid, sid }).catch(() => false),
});
provide('attention-style', {
  axes: ['notify', 'badge', 'bounce'],
  get: () => invoke('attention_prefs', {}),
  set: async ({ notify, badge, bounce }) => {
    await invoke('attention_set_prefs', { notify, badge, bounce });
    dock.restate();
  },
  subscribe: (fn) => listenShell('ombrel:attention-style-changed', fn),
});
listenShell('ombrel:attention-style-changed', () => dock.restate());

// 7. Legal documents, the developer switches of hub and runner, and custom commands.
provide('legal-docs', {
  open: (which) => invoke('open_legal', { which }),
});
provide('diag-switches', {
  list: () => invoke('diag_switches', {}),
  set: (key, on) => invoke('diag_set', { key, on }),
});
provide('native-add-custom', nativeAddCustomType);
provide('runner-editor', createRunnerEditor);

// 8. The update service's face, and the developer settings.
initUpdates();
await import('../../core/settings/developer.js');
