// Sample runner settings for clicking through the editor without a runner: read
// once at load from the developer flag `ombrel.mocksettings`.
let on = false;
try {
  on = globalThis.localStorage?.getItem('ombrel.mocksettings') === '1';
} catch {
  on = false;
}

export const mockSettingsOn = () => on;
/** For tests: switch the sample data on or off. */
export const setMockSettings = (v) => { on = !!v; };

export function mockRunnerSettings() {
  const all = { can_set_browse_roots: true, can_system_browse: true, can_manage_types: true, can_add_custom_program: true, can_pick_program: true, can_ssh_terminal: false, allow_remote_admin: false };
  return {
    mock: true,
    version: 1,
    browse: { roots: ['C:\\', 'D:\\'], default_cwd: 'C:\\' },
    catalog: [
      { id: 'claude', label: 'Claude Code', program: '', args: [], resume_args: null, resumable: true, enabled: true, origin: 'builtin', program_found: true, editable: true },
      { id: 'codex', label: 'Codex CLI', program: '', args: [], resume_args: null, resumable: true, enabled: false, origin: 'builtin', program_found: true, editable: true },
      { id: 'myshell', label: 'My shell', program: 'C:\\tools\\myshell.exe', args: ['-l'], resume_args: null, resumable: false, enabled: true, origin: 'sidecar', program_found: true, editable: true },
      { id: 'broken', label: 'Broken', program: 'C:\\gone\\broken.exe', args: [], resume_args: null, resumable: false, enabled: true, origin: 'sidecar', program_found: false, editable: true },
    ],
    caps: all,
    bus: null,
    plugins: [{ name: 'media-support', enabled: true }, { name: 'attachment-marks', enabled: false }, { name: 'linker', enabled: true }],
    plugins_if_drawn: [{ name: 'updater', enabled: false, draws: 'restart_planned' }],
    agents: [],
  };
}

/** Applies one settings change to the sample record; its version goes up by one. */
export function applyMockChange(store, rid, req) {
  const r = store?.runners?.get(rid);
  const s = r?.settings;
  if (!s) return;
  const row = (id) => s.catalog.find((c) => c.id === id);
  switch (req.op) {
    case 'set_session_type_enabled': { const c = row(req.type_id); if (c) c.enabled = !!req.enabled; break; }
    case 'remove_session_type': s.catalog = s.catalog.filter((c) => c.id !== req.type_id); break;
    case 'upsert_session_type': {
      const c = row(req.def?.id);
      if (c) Object.assign(c, req.def);
      else s.catalog.push({ program: '', resumable: false, origin: 'sidecar', program_found: true, editable: true, ...req.def });
      break;
    }
    case 'add_program_type':
      s.catalog.push({ id: req.type_id, label: req.label, program: req.program, args: req.args ?? [], resume_args: null, resumable: false, enabled: true, origin: 'sidecar', program_found: true, editable: true });
      break;
    case 'set_plugin_enabled': {
      const p = [...s.plugins, ...s.plugins_if_drawn].find((x) => x.name === req.name);
      if (p) p.enabled = !!req.enabled;
      break;
    }
    case 'set_browse_roots':
      s.browse = { roots: [...req.roots], default_cwd: req.default_cwd ?? s.browse?.default_cwd ?? '' };
      break;
    default: return;
  }
  r.settings = { ...s, version: s.version + 1 };
  store.dispatchEvent(new Event('change'));
}

/** A made-up listing: two drives, folders under each, and two files in file mode. */
export function mockListing(path, withFiles) {
  if (!path) {
    return { path: '', parent: null, fs_root: false, entries: [{ name: 'C:\\', path: 'C:\\', is_dir: true }, { name: 'D:\\', path: 'D:\\', is_dir: true }] };
  }
  const drive = /^[A-Z]:\\$/.test(path);
  const entries = ['projects', 'tools'].map((n) => ({ name: n, path: `${path.replace(/\\$/, '')}\\${n}`, is_dir: true }));
  if (withFiles) {
    entries.push({ name: 'run.exe', path: `${path.replace(/\\$/, '')}\\run.exe`, is_dir: false, executable: true },
      { name: 'notes.txt', path: `${path.replace(/\\$/, '')}\\notes.txt`, is_dir: false, executable: false });
  }
  return { path, parent: drive ? '' : path.replace(/\\[^\\]+$/, '') || '', fs_root: drive, entries };
}
