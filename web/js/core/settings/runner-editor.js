// The per-runner settings pages that change a runner's own settings: its session
// types, custom programs, the Claude Code plugins and the folder roots. Every
// change is a versioned request; the page never edits its copy and redraws only
// when the runner's fresh `runner_settings` arrives (the store keeps it).
import { el, button, setting, toggle, panelSubh, panelMeta, panelMetaDim, badge, spinner, icon, typeTag } from '../../../vendor/ombrel-ui/markup.js';
import { t, tn } from '../i18n.js';
import { capability } from '../registry.js';
import { mintRequestId } from '../../ombrel.js';
import { formField } from './form-field.js';
import { awaitReply } from './one-reply.js';
import { openDialog } from '../dialog.js';
import { askConfirm } from '../confirm.js';
import { isDefaultRoot } from './shell.js';
import { mockSettingsOn, mockRunnerSettings, applyMockChange, mockListing } from './mock-settings.js';

/** What this client can draw; plugins offered only to such clients are listed. */
export const DRAWS = ['restart_planned'];
export const BROWSE_WAIT_MS = 6000;
export const FLASH_MS = 1100;

const PLUGINS = {
  'media-support': ['pluginMediaLabel', 'Media support', 'pluginMediaDesc', 'Shows pictures in Claude Code sessions: ones Claude shows or reads, and ones you paste.'],
  'attachment-marks': ['pluginAttachLabel', 'Attachment marks', 'pluginAttachDesc', 'Shows a file you attach to a prompt as a short mark, [Attachment #37 pdf 1.2 MB], instead of its full path. Claude still gets the path.'],
  updater: ['pluginUpdaterLabel', 'Automatic restart', 'pluginUpdaterDesc', 'Lets this machine restart a Claude Code session by itself after its plugins changed, once the session has waited five minutes without input. The app says so a minute ahead, and you can put it off. Sessions already running need one restart by hand after you switch this on.'],
  linker: ['pluginLinkerLabel', 'Linker', 'pluginLinkerDesc', 'Shows another session an agent mentions as a link that opens that session. Adds a few lines to the session\'s instructions.'],
  connector: ['pluginConnectorLabel', 'ZI Didizizid', 'pluginConnectorDesc', 'Tells the app what a Claude Code session is doing and how full its context is. In Tavi it also brings the session messages from other sessions and the app.'],
};

/** A plugin's label and description. */
export function pluginTexts(name) {
  const k = PLUGINS[name];
  if (!k) return { label: name || t('settings.runner.pluginUnnamed', undefined, 'Unnamed plugin'), desc: name ?? '' };
  return { label: t(`settings.runner.${k[0]}`, undefined, k[1]), desc: t(`settings.runner.${k[2]}`, undefined, k[3]) };
}

/** The plugin rows shown: `plugins`, then the drawable rows of `plugins_if_drawn` not already listed. */
export function shownPlugins(settings) {
  const rows = (settings?.plugins ?? []).filter((p) => p && typeof p.name === 'string');
  const names = new Set(rows.map((p) => p.name));
  for (const p of settings?.plugins_if_drawn ?? []) {
    if (!p || typeof p.name !== 'string' || names.has(p.name)) continue;
    const draws = Array.isArray(p.draws) ? p.draws : [p.draws];
    if (draws.some((d) => DRAWS.includes(d))) {
      rows.push(p);
      names.add(p.name);
    }
  }
  return rows;
}

/** Argument lines of a multi-line field: trimmed, empty ones dropped. */
export const argLines = (text) => String(text ?? '').split('\n').map((s) => s.trim()).filter(Boolean);

/** The `def` an edit form sends: built-in types only their label. */
export function typeDef(row, { label, enabled, args, resumeArgs }) {
  const def = { id: row.id, label: String(label ?? '').trim(), enabled: !!enabled };
  if (row.origin !== 'builtin') {
    def.args = argLines(args);
    const ra = argLines(resumeArgs);
    def.resume_args = ra.length ? ra : null;
  }
  return def;
}

const ORIGINS = { builtin: ['builtin', 'built-in'], config_toml: ['configToml', 'runner.toml'], sidecar: ['sidecar', 'custom'] };
const originTag = (o) => (ORIGINS[o] ? t(`settings.runner.origin.${ORIGINS[o][0]}`, undefined, ORIGINS[o][1]) : String(o ?? ''));

export function createRunnerEditor(ctx) {
  const mayAct = () => (typeof ctx.mayAct === 'function' ? !!ctx.mayAct() : true);
  const toast = (text) => ctx.showToast?.(text, { tone: 'error' });
  let pendingFlash = null; // {rid, key}

  // ---- requests ------------------------------------------------------------------------------

  const connOf = (rid) => {
    const c = ctx.connFor?.(rid);
    return c && (typeof c.isOpen !== 'function' || c.isOpen()) ? c : null;
  };

  /** Sends req with a fresh id; onReply(msg) gets the first reply carrying that id. */
  function request(rid, req, onReply) {
    const conn = connOf(rid);
    if (!conn) return null;
    const id = mintRequestId();
    awaitReply(conn, id, onReply);
    conn.sendControl({ ...req, id });
    return id;
  }

  function fetchSettings(rid) {
    const r = ctx.store.runners.get(rid);
    if (mockSettingsOn()) return;
    askSettings(rid);
    return r;
  }

  /** Asks the runner for its settings; a refusal is kept as the runner's settings error. */
  function askSettings(rid) {
    request(rid, { op: 'get_runner_settings' }, (m) => {
      if (m.op !== 'error') return;
      const rr = ctx.store.runners.get(rid);
      if (rr) rr.settingsError = (typeof m.message === 'string' && m.message) || t('settings.runner.unavailable', undefined, 'unavailable');
      ctx.rerender?.();
    });
  }

  function change(rid, req, flashKey) {
    const r = ctx.store.runners.get(rid);
    const base = { ...req, base_version: r?.settings?.version ?? 0 };
    if (mockSettingsOn()) {
      if (flashKey) pendingFlash = { rid, key: flashKey };
      applyMockChange(ctx.store, rid, base);
      return;
    }
    if (!connOf(rid)) {
      toast(t('machine.notConnected', undefined, 'Machine not connected'));
      return;
    }
    if (flashKey) pendingFlash = { rid, key: flashKey };
    request(rid, base, (m) => {
      if (m.op !== 'error') return;
      if (pendingFlash?.rid === rid) pendingFlash = null;
      const msg = (typeof m.message === 'string' && m.message) || t('settings.runner.rejected', undefined, 'rejected');
      toast(t('settings.runner.mutationRejected', { msg }, 'Settings: {msg}'));
      fetchSettings(rid);
    });
  }

  // ---- binding -------------------------------------------------------------------------------

  function bind(page, runner, draw, readonly) {
    const rid = runner.id;
    if (mockSettingsOn() && !runner.settings?.mock) {
      runner.settingsApi = true;
      runner.settings = mockRunnerSettings();
    }
    // Drawn again when the settings' version moves, and when the folder-list reply says
    // whether the runner serves settings at all: the two may come in either order.
    const drawnAs = (r) => `${r?.settings ? r.settings.version : -1}|${!!r?.settingsApi}`;
    const drawn = drawnAs(runner);
    ctx.setWatch?.(() => {
      if (drawnAs(ctx.store.runners.get(rid)) !== drawn) ctx.rerender?.();
    });
    if (!runner.settingsApi) {
      readonly(page, runner);
      return;
    }
    if (!runner.settings) {
      if (runner.settingsError) {
        const retry = button({ label: t('settings.runner.retry', undefined, 'Retry'), size: 'sm', onClick: () => { runner.settingsError = null; fetchSettings(rid); ctx.rerender?.(); } });
        page.append(el('div', { class: 'set-error' }, el('span', { text: t('settings.runner.error.prefix', { msg: runner.settingsError }, 'Settings unavailable — {msg}') }), retry));
      } else {
        fetchSettings(rid);
        page.append(el('div', { class: 'set-loading' }, spinner({ size: 14 }), el('span', { text: t('settings.runner.loadingSettings', undefined, 'Loading settings…') })));
      }
      return;
    }
    draw(page, runner);
  }

  function consumeFlash(page, rid) {
    if (!pendingFlash || pendingFlash.rid !== rid) return;
    const { key } = pendingFlash;
    requestAnimationFrame(() => {
      const row = [...page.querySelectorAll('[data-flash]')].find((n) => n.dataset.flash === key);
      if (!row) return;
      pendingFlash = null;
      row.classList.add('set-flash');
      row.scrollIntoView?.({ block: 'nearest' });
      setTimeout(() => row.classList.remove('set-flash'), FLASH_MS);
    });
  }

  // ---- overview ------------------------------------------------------------------------------

  function renderOverview(page, runner, card) {
    bind(page, runner, (p, r) => {
      const caps = r.settings.caps ?? {};
      const grants = [
        ['can_set_browse_roots', 'setFolders', 'Set folders', 'edit the folder roots offered for new sessions'],
        ['can_system_browse', 'browseDisk', 'Browse the whole disk', 'browse the runner disk beyond the allowed roots'],
        ['can_manage_types', 'manageTypes', 'Manage session types', 'add / edit / enable / disable session types'],
        // The runner lets a client add a program it picks off the disk by this
        // grant, not by can_add_custom_program (that one is the command form's).
        ['can_pick_program', 'addProgram', 'Add a program', 'pick a program off the runner disk to add as a command'],
      ].map(([cap, k, en, descEn]) => {
        const on = caps[cap] === true;
        const desc = t(`settings.runner.grants.${k}Desc`, undefined, descEn);
        const title = desc + (on ? t('settings.runner.grants.allowed', undefined, ' — allowed') : t('settings.runner.grants.notAllowed', undefined, ' — not allowed'));
        return el('span', { class: `set-grant ${on ? 'on' : 'off'}`, title, text: t(`settings.runner.grants.${k}`, undefined, en) });
      });
      (card ?? p).append(el('div', { class: 'set-grants' },
        el('p', { class: 'set-grants__head', text: t('settings.runner.grants.heading', undefined, 'What this client may do here') }),
        el('div', { class: 'set-grants__chips' }, grants),
        panelMetaDim(t('settings.runner.grants.note', undefined, 'Read-only — set on the runner host (runner.toml [permissions]).'))));
      const enabled = (r.settings.catalog ?? []).filter((c) => c?.enabled !== false).length;
      const roots = (r.settings.browse?.roots ?? []).length;
      p.append(panelMeta(`${tn('settings.runner.typesEnabledCount', enabled, undefined, { one: '{count} session type enabled', other: '{count} session types enabled' })} · ${tn('settings.runner.foldersExposedCount', roots, undefined, { one: '{count} folder exposed', other: '{count} folders exposed' })}. ${t('settings.runner.overviewHint', undefined, 'Open Terminal types or Paths in the sidebar to change them.')}`));
    }, (p) => p.append(panelMeta(t('settings.runner.noApiOverview', undefined, 'This runner doesn\'t support settings management yet.'))));
  }

  // ---- types ---------------------------------------------------------------------------------

  const readOnlyHead = (p, key, en, readonly) => {
    const h = panelSubh(t(key, undefined, en));
    if (readonly) h.append(' ', badge({ tone: 'plain', text: readonly }));
    p.append(h);
  };

  function renderTypes(page, runner) {
    bind(page, runner, (p, r) => {
      const act = mayAct();
      readOnlyHead(p, 'settings.runner.sessionTypesHeading', 'Session types', act ? null : t('identity.readOnly', undefined, 'Read-only'));
      p.append(panelMetaDim(t('settings.runner.typesDesc', undefined, 'The kinds of session this machine can start.')));
      const rows = r.settings.catalog ?? [];
      const builtin = rows.filter((c) => c?.origin === 'builtin');
      const custom = rows.filter((c) => c && c.origin !== 'builtin');
      p.append(panelSubh(t('settings.runner.builtinHeading', undefined, 'Built-in')));
      if (builtin.length) for (const c of builtin) p.append(typeRow(r, c, act));
      else p.append(panelMeta(t('settings.runner.noBuiltinTypes', undefined, 'No built-in types.')));
      p.append(panelSubh(t('settings.runner.customHeading', undefined, 'Custom')));
      if (custom.length) for (const c of custom) p.append(typeRow(r, c, act));
      else p.append(panelMeta(t('settings.runner.noCustomTypes', undefined, 'No custom commands yet.')));
      if (act) {
        if (r.settings.caps?.can_add_custom_program) {
          p.append(button({ label: t('settings.runner.addCommand', undefined, '+ Add command…'), class: 'set-add', onClick: () => addCommand(r) }));
        } else {
          p.append(panelMetaDim(t('settings.runner.addCustomDisabled', undefined, 'This runner does not permit adding a program here.')));
        }
      }
      drawPlugins(p, r, act);
      consumeFlash(p, r.id);
    }, (p, r) => {
      p.append(badge({ tone: 'plain', text: t('settings.runner.readOnlyTag', undefined, 'read-only') }),
        panelMetaDim(t('settings.runner.noApiGeneric', undefined, 'This runner doesn\'t support settings management yet — showing what it reports.')));
      ctx.renderReadonlyTypes?.(p, r);
    });
  }

  function typeRow(r, c, act) {
    const name = (typeof c.label === 'string' && c.label.trim()) || c.id || t('settings.runner.typeUnnamed', undefined, 'Unnamed session type');
    let second = c.program ? String(c.program)
      : c.origin === 'builtin' ? `${c.id} ${t('settings.runner.onPath', undefined, '(on PATH)')}` : t('settings.runner.hidden', undefined, '(hidden)');
    if (c.program_found === false) second += t('settings.runner.notFound', undefined, ' — not found');
    const lead = c.icon ? icon({ name: c.icon, size: 14 }) : el('span', { class: 'set-acr', text: typeTag(c.id) || '?' });
    const tags = [badge({ tone: 'plain', text: originTag(c.origin) }),
      badge({ tone: 'plain', text: c.resumable === false ? t('settings.runner.oneShot', undefined, 'one-shot') : t('settings.runner.resumable', undefined, 'resumable') })];
    const actions = el('div', { class: 'set-row__actions' });
    const offCustom = c.origin !== 'builtin' && c.enabled === false;
    const row = el('div', { class: offCustom ? 'set-type set-type--off' : 'set-type', data: { flash: `type:${c.id}`, typeId: c.id } },
      el('div', { class: 'set-row' }, lead, el('div', { class: 'set-row__text' }, el('span', { class: 'set-row__name', text: name }), el('span', { class: 'set-row__sub mono', text: second })), tags, actions));
    let form = null;
    if (c.editable && act) {
      actions.append(button({ label: t('settings.runner.edit', undefined, 'Edit'), size: 'sm', variant: 'ghost', class: 'set-edit', onClick: () => {
        if (form) { form.remove(); form = null; return; }
        form = editForm(r, c, () => { form?.remove(); form = null; });
        row.append(form);
      } }));
      if (c.origin === 'sidecar') {
        actions.append(button({ label: t('settings.runner.delete', undefined, 'Delete'), size: 'sm', variant: 'ghost', class: 'set-delete', onClick: async () => {
          const ok = await askConfirm({ title: t('machine.confirm.deleteType.title', { id: c.id }, 'Delete session type “{id}”?'), confirmText: t('settings.runner.delete', undefined, 'Delete'), danger: true });
          if (ok) change(r.id, { op: 'remove_session_type', type_id: c.id });
        } }));
      } else if (c.origin === 'config_toml') {
        actions.append(el('span', { class: 'set-note', text: t('settings.runner.removeViaToml', undefined, 'remove by editing runner.toml') }));
      }
    }
    const on = c.enabled !== false;
    const sw = toggle({ label: name, checked: on, disabled: !act, onChange: (v) => change(r.id, { op: 'set_session_type_enabled', type_id: c.id, enabled: !!v }, `type:${c.id}`) });
    sw.querySelector('[role="switch"]').title = act ? (on ? t('settings.runner.enabledTitle', undefined, 'Enabled — click to disable') : t('settings.runner.disabledTitle', undefined, 'Disabled — click to enable')) : t('identity.readOnly', undefined, 'Read-only');
    actions.append(sw);
    return row;
  }

  function argsField(label, lines) {
    const { row, input: ta } = formField('set-args', { label, multiline: true, rows: Math.max(1, lines.length), mono: true, value: lines.join('\n'), placeholder: t('settings.runner.argsPlaceholder', undefined, 'one arg per line') });
    return { ta, row };
  }

  function editForm(r, c, close) {
    const labelField = formField('set-label', { label: t('settings.runner.customModal.labelLabel', undefined, 'Label'), placeholder: c.id, value: typeof c.label === 'string' ? c.label : '' });
    const label = labelField.input;
    const form = el('div', { class: 'set-form' }, labelField.row);
    let args = null;
    let resume = null;
    if (c.origin !== 'builtin') {
      form.append(formField('', { label: t('settings.runner.programOffWireLabel', undefined, 'program (binary — changed off-wire only)'), value: c.program ?? '', mono: true, readonly: true }).row);
      args = argsField(t('settings.runner.spawnArgs', undefined, 'Arguments'), Array.isArray(c.args) ? c.args : []);
      resume = argsField(t('settings.runner.resumeArgsLabel', undefined, 'resume args (empty = not resumable)'), Array.isArray(c.resume_args) ? c.resume_args : []);
      args.ta.classList.add('set-spawn-args');
      resume.ta.classList.add('set-resume-args');
      form.append(args.row, resume.row);
    } else {
      form.append(panelMetaDim(t('settings.runner.builtinFixedNote', undefined, 'Built-in types keep their program and arguments.')));
    }
    form.append(el('div', { class: 'set-form__actions' },
      button({ label: t('settings.runner.save', undefined, 'Save'), variant: 'primary', size: 'sm', class: 'set-save', onClick: () => {
        const def = typeDef(c, { label: label.value, enabled: c.enabled !== false, args: args?.ta.value, resumeArgs: resume?.ta.value });
        change(r.id, { op: 'upsert_session_type', def }, `type:${c.id}`);
        close();
      } }),
      button({ label: t('common.cancel', undefined, 'Cancel'), size: 'sm', variant: 'ghost', onClick: close })));
    return form;
  }

  function drawPlugins(p, r, act) {
    const rows = shownPlugins(r.settings);
    if (!rows.length) return;
    p.append(panelSubh(t('settings.runner.pluginsHeading', undefined, 'Claude Code plugins')),
      panelMetaDim(t('settings.runner.pluginsDesc', undefined, 'Given to Claude Code sessions started on this machine. A change applies to the next session.')));
    for (const pl of rows) {
      const tx = pluginTexts(pl.name);
      const sw = toggle({ label: tx.label, checked: pl.enabled === true, disabled: !act, onChange: (v) => change(r.id, { op: 'set_plugin_enabled', name: pl.name, enabled: !!v, draws: [...DRAWS] }, `plugin:${pl.name}`) });
      if (!act) sw.querySelector('[role="switch"]').title = t('identity.readOnly', undefined, 'Read-only');
      const row = setting({ label: tx.label, hint: tx.desc, control: sw });
      row.dataset.flash = `plugin:${pl.name}`;
      p.append(row);
    }
  }

  // ---- adding a command ----------------------------------------------------------------------

  async function addCommand(r) {
    const native = capability('native-add-custom');
    if (typeof native === 'function') {
      const meta = await customDialog(null);
      if (!meta) return;
      let ok;
      try {
        ok = await native(r.id, meta);
      } catch (err) {
        toast(t('settings.runner.addCustom.failed', { msg: String(err?.message ?? err) }, 'Add failed: {msg}'));
        return;
      }
      if (ok === true) {
        pendingFlash = { rid: r.id, key: `type:${meta.id}` };
        ctx.showToast?.(t('settings.runner.addCustom.commandAdded', undefined, 'Command added'));
        // The runner's new settings may have come before the desktop's answer: the row is
        // drawn already and no later version would flash it, so draw again now.
        if ((ctx.store.runners.get(r.id)?.settings?.catalog ?? []).some((c) => c?.id === meta.id)) ctx.rerender?.();
        // The desktop wrote the type into the runner's own settings file, which the
        // sample record does not show: ask the runner for its settings again.
        if (mockSettingsOn()) askSettings(r.id);
      }
      return;
    }
    if (r.settings.caps?.can_pick_program) {
      const program = await browseDisk(r, 'file');
      if (!program) return;
      const meta = await customDialog(program);
      if (!meta) return;
      change(r.id, { op: 'add_program_type', type_id: meta.id, program, args: meta.args, label: meta.label }, `type:${meta.id}`);
      return;
    }
    toast(t('settings.runner.addCustom.notPermitted', undefined, 'This runner does not permit adding a program here.'));
  }

  /** The custom-command dialog: {id, label, args} or null. */
  function customDialog(program) {
    return new Promise((resolve) => {
      const idField = formField('set-cid', { label: 'id', mono: true, placeholder: t('settings.runner.customModal.idPlaceholder', undefined, 'my-tool') });
      const labelField = formField('set-clabel', { label: 'label', placeholder: 'My Tool' });
      const argsField = formField('set-cargs', { label: 'spawn args', multiline: true, rows: 2, mono: true, placeholder: t('settings.runner.argsPlaceholder', undefined, 'one arg per line') });
      const [id, label, args] = [idField.input, labelField.input, argsField.input];
      const err = el('p', { class: 'set-error', hidden: true });
      const body = el('div', { class: 'set-form' });
      if (program) {
        body.append(formField('', { label: t('settings.runner.customModal.programPicked', undefined, 'program (picked)'), value: program, mono: true, readonly: true }).row);
      }
      body.append(idField.row, labelField.row, argsField.row, err);
      let done = false;
      const add = button({ label: t('settings.runner.customModal.add', undefined, 'Add'), variant: 'primary', class: 'set-cadd' });
      const cancel = button({ label: t('common.cancel', undefined, 'Cancel') });
      const dlg = openDialog({
        title: t('settings.runner.customModal.title', undefined, 'Add command'), body, actions: [cancel, add], escape: true, backdrop: true, focus: id,
        onDismiss: () => { if (!done) { done = true; resolve(null); } },
      });
      dlg.el.setAttribute('aria-label', t('settings.runner.customModal.aria', undefined, 'Add custom command'));
      cancel.addEventListener('click', () => { if (!done) { done = true; dlg.close(); resolve(null); } });
      add.addEventListener('click', () => {
        const idv = id.value.trim();
        if (!idv) {
          err.textContent = t('settings.runner.customModal.idRequired', undefined, 'id is required');
          err.hidden = false;
          return;
        }
        if (done) return;
        done = true;
        dlg.close();
        resolve({ id: idv, label: label.value.trim() || idv, args: argLines(args.value) });
      });
    });
  }

  // ---- paths ---------------------------------------------------------------------------------

  function renderPaths(page, runner) {
    bind(page, runner, (p, r) => {
      const act = mayAct();
      readOnlyHead(p, 'settings.runner.foldersHeading', 'Folders', act ? null : t('identity.readOnly', undefined, 'Read-only'));
      p.append(panelMetaDim(t('settings.runner.pathsDesc', undefined, 'The folders sessions on this machine may start in.')));
      const caps = act ? (r.settings.caps ?? {}) : {};
      const roots = r.settings.browse?.roots ?? [];
      const def = r.settings.browse?.default_cwd ?? '';
      for (const root of roots) {
        const row = el('div', { class: 'set-row set-root', data: { flash: `root:${root}` } }, icon({ name: 'folder', size: 14 }), el('span', { class: 'mono', text: root }),
          isDefaultRoot(root, def) ? badge({ tone: 'plain', text: t('settings.runner.defaultTag', undefined, 'default') }) : null);
        if (caps.can_set_browse_roots) {
          row.append(button({ label: t('settings.runner.remove', undefined, 'Remove'), size: 'sm', variant: 'ghost', class: 'set-remove', onClick: async () => {
            const ok = await askConfirm({ title: t('machine.confirm.removeRoot.title', { root }, 'Remove root “{root}”?'), confirmText: t('settings.runner.remove', undefined, 'Remove'), danger: true });
            if (ok) change(r.id, rootsReq(roots.filter((x) => x !== root), def));
          } }));
        }
        p.append(row);
      }
      if (!roots.length) p.append(panelMeta(t('settings.runner.noFoldersExposed', undefined, 'No folders exposed — browsing is disabled here.')));
      if (caps.can_set_browse_roots && caps.can_system_browse) {
        p.append(button({ label: t('settings.runner.browseAddFolder', undefined, '+ Browse & add folder…'), class: 'set-browse', onClick: async () => {
          const picked = await browseDisk(r, 'dir');
          if (!picked || roots.includes(picked)) return;
          change(r.id, rootsReq([...roots, picked], def), `root:${picked}`);
        } }));
      } else if (caps.can_set_browse_roots) {
        p.append(panelMetaDim(t('settings.runner.wholeDiskDisabled', undefined, 'Whole-disk browse is disabled on this runner.')));
      }
      consumeFlash(p, r.id);
    }, (p, r) => {
      p.append(badge({ tone: 'plain', text: t('settings.runner.readOnlyTag', undefined, 'read-only') }),
        panelMetaDim(t('settings.runner.noApiGeneric', undefined, 'This runner doesn\'t support settings management yet — showing what it reports.')));
      ctx.renderReadonlyPaths?.(p, r);
    });
  }

  const rootsReq = (roots, def) => {
    const req = { op: 'set_browse_roots', roots };
    if (def) req.default_cwd = def;
    return req;
  };

  // ---- the runner-disk browser ---------------------------------------------------------------

  /** mode 'dir' or 'file'; resolves the picked path or null. */
  function browseDisk(r, mode) {
    const mock = mockSettingsOn();
    if (!mock && !connOf(r.id)) {
      toast(t('machine.notConnected', undefined, 'Machine not connected'));
      return Promise.resolve(null);
    }
    return new Promise((resolve) => {
      const file = mode === 'file';
      const pathLine = el('p', { class: 'sysbrowse__path mono' });
      const list = el('div', { class: 'sysbrowse__list', role: 'list' });
      const main = button({ label: file ? t('settings.runner.browseModal.selectFile', undefined, 'Select file') : t('settings.runner.browseModal.addFolder', undefined, 'Add this folder'), variant: 'primary', class: 'sysbrowse__pick', disabled: true });
      const cancel = button({ label: t('common.cancel', undefined, 'Cancel') });
      let done = false;
      let ask = 0;
      let chosen = null;
      let timer = null;
      const finish = (v) => { if (done) return; done = true; clearTimeout(timer); dlg.close(); resolve(v); };
      const dlg = openDialog({
        title: file ? t('settings.runner.browseModal.titleFile', undefined, 'Pick a program on the runner') : t('settings.runner.browseModal.titleDir', undefined, 'Add root — browse runner disk'),
        body: el('div', { class: 'sysbrowse__body' }, pathLine, list), actions: [cancel, main], escape: true, backdrop: true, className: 'sysbrowse', wide: true,
        onDismiss: () => { if (!done) { done = true; clearTimeout(timer); resolve(null); } },
      });
      dlg.el.setAttribute('aria-label', file ? t('settings.runner.browseModal.ariaFile', undefined, 'Pick a file on the runner') : t('settings.runner.browseModal.ariaDir', undefined, 'Browse runner disk'));
      cancel.addEventListener('click', () => finish(null));
      main.addEventListener('click', () => finish(chosen));

      const show = (listing) => {
        list.replaceChildren();
        chosen = null;
        main.disabled = true;
        pathLine.textContent = listing.path || t('settings.runner.browseModal.rootsHeading', undefined, 'Filesystem roots');
        if (!file && listing.path && !listing.fs_root) { chosen = listing.path; main.disabled = false; }
        if (listing.parent !== null && listing.parent !== undefined) {
          list.append(el('button', { type: 'button', class: 'sysbrowse__row sysbrowse__up', role: 'listitem', text: '..', onClick: () => go(listing.parent || null) }));
        }
        const entries = Array.isArray(listing.entries) ? listing.entries : [];
        for (const e of entries) {
          const dir = e.is_dir !== false;
          const mark = dir ? '' : e.executable ? '▸' : '·';
          const row = el('button', { type: 'button', class: 'sysbrowse__row', role: 'listitem', data: { path: e.path ?? '' }, disabled: !dir && !file },
            dir ? icon({ name: 'folder', size: 14 }) : el('span', { class: 'sysbrowse__mark', text: mark }), el('span', { text: e.name ?? e.path ?? '' }),
            !dir && e.executable ? badge({ tone: 'plain', text: t('settings.runner.browseModal.exeBadge', undefined, 'exe') }) : null);
          row.addEventListener('click', () => {
            if (dir) { go(e.path); return; }
            for (const x of list.querySelectorAll('.selected')) x.classList.remove('selected');
            row.classList.add('selected');
            chosen = e.path;
            main.disabled = false;
          });
          list.append(row);
        }
        if (!entries.length) list.append(el('p', { class: 'sysbrowse__empty', text: t('settings.runner.browseModal.empty', undefined, 'empty') }));
      };

      function go(path) {
        const mine = ++ask;
        clearTimeout(timer);
        chosen = null;
        main.disabled = true;
        list.replaceChildren(el('p', { class: 'sysbrowse__loading', text: t('settings.runner.browseModal.loading', undefined, 'Loading…') }));
        if (mock) {
          queueMicrotask(() => { if (mine === ask && !done) show(mockListing(path, file)); });
          return;
        }
        const req = { op: 'browse_system' };
        if (path) req.path = path;
        if (file) req.include_files = true;
        const sent = request(r.id, req, (m) => {
          if (mine !== ask || done) return;
          clearTimeout(timer);
          if (m.op === 'error') list.replaceChildren(el('p', { class: 'set-error', text: (typeof m.message === 'string' && m.message) || t('settings.runner.browseModal.browseFailed', undefined, 'browse failed') }));
          else if (m.op === 'dir_listing' && m.listing) show(m.listing);
          else list.replaceChildren(el('p', { class: 'set-error', text: t('settings.runner.browseModal.unexpectedReply', { op: m.op || '(no op)' }, 'unexpected reply: {op}') }));
        });
        if (sent === null) {
          toast(t('machine.notConnected', undefined, 'Machine not connected'));
          return;
        }
        timer = setTimeout(() => {
          if (mine !== ask || done) return;
          ask += 1;
          pathLine.textContent = t('settings.runner.browseModal.unavailable', undefined, 'unavailable');
          list.replaceChildren(el('p', { class: 'sysbrowse__timeout', text: t('settings.runner.browseModal.timeout', undefined, 'no reply within 6 s') }));
        }, BROWSE_WAIT_MS);
      }
      go(null);
    });
  }

  return { renderOverview, renderTypes, renderPaths, fetchSettings, _browseDisk: browseDisk, _customDialog: customDialog };
}

