// Adding a custom command through the system's own file dialog: the desktop asks
// for the program and writes the new type into the runner's settings file.
import { invoke } from '../../transport/ipc.js';

/** The desktop command's answer; the runner id is not passed (the runner is this app's own). */
export function nativeAddCustomType(rid, meta = {}) {
  return invoke('ombrel_add_custom_type', { id: meta.id, label: meta.label, args: meta.args });
}
