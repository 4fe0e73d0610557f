/*
 * Runs the start-up steps in a fixed order and decides which origin the main window opens on. run
 * skips hooks that are not set, and stops at the first fatal step that fails, returning its error.
 * What open_backup finds goes through choose_window and becomes the window's URL, start script and
 * navigation guard. The backup reader reaches the shell before the window is built, because the
 * page may ask for its backup as soon as it loads.
 */
#include "ardu_desktop/setup.hpp"

#include "common/logging.hpp"

namespace ombrel_ardu_desktop::setup {

namespace {

using ombrel_config_common::logging::Level;
constexpr std::string_view kLog = "ombrel_ardu_desktop::desktop";

void call(const Step& step) {
  if (step) step();
}

}  // namespace

// Until a backup is stored the page opens on the old origin. In the empty row the move script,
// given the app origin, runs between start and restore; a missing move function leaves an empty
// line there. Once a backup is stored the window opens on the app origin and the old one is no
// longer allowed.
WindowChoice choose_window(Backup backup, const Scripts& scripts) {
  WindowChoice c;
  switch (backup) {
    case Backup::no_state_root:
    case Backup::no_store:
      c.url = scheme::kOldIndex;
      c.script = scripts.start;
      c.old_origin_allowed = true;
      // Of these two rows no_store alone counts as managed, although open_backup leaves no store
      // there; run therefore tests result.backup itself before it hands out a reader.
      c.backup_managed = backup == Backup::no_store;
      break;
    case Backup::empty:
      c.url = scheme::kOldIndex;
      c.script = scripts.start + "\n" + (scripts.move ? scripts.move(scheme::kAppOrigin) : std::string()) + "\n" +
                 scripts.restore;
      c.old_origin_allowed = true;
      c.backup_managed = true;
      break;
    case Backup::stored:
      c.url = scheme::kAppOrigin;
      c.script = scripts.start + scripts.restore;
      c.old_origin_allowed = false;
      c.backup_managed = true;
      break;
  }
  return c;
}

Backup open_backup(const std::optional<std::filesystem::path>& state_root,
                   std::optional<ombrel_microstore::Store>& store) {
  // Cleared first, so that both early returns leave the caller without a store from an earlier
  // call.
  store.reset();
  if (!state_root) return Backup::no_state_root;
  auto opened = ombrel_microstore::Store::open(*state_root, "webstore");
  if (!opened) {
    ombrel_config_common::logging::event(Level::warn, kLog, "webstore: cannot open the backup",
                                         {{"error", opened.error().message}});
    return Backup::no_store;
  }
  store = std::move(*opened);
  return store->get("localstorage") ? Backup::stored : Backup::empty;
}

std::optional<std::string> read_backup(const ombrel_microstore::Store& store) { return store.get("localstorage"); }

std::expected<Result, std::string> run(Shell& shell, const Inputs& inputs, const Hooks& hooks,
                                       const StateRoot& state_root) {
  // 1. A second instance waits for the first once more (and may end here).
  if (!inputs.locked) call(hooks.second_instance_check);
  // 2. The menu; its failure is fatal.
  if (hooks.menu) {
    if (auto r = hooks.menu(); !r) return std::unexpected(r.error());
  }
  // 3, 4.
  call(hooks.key_monitor);
  call(hooks.clean_pictures);
  // 5. Developer switches, only with a state root.
  if (auto root = state_root(); root && hooks.developer_switches) hooks.developer_switches(*root);
  // 6. The plugin folder inside the resource folder, when it resolves.
  std::optional<std::filesystem::path> plugins;
  if (hooks.resources_dir) {
    if (auto dir = hooks.resources_dir()) plugins = *dir / "plugins";
  }
  // 7. Join hub and runner, blocking; the endpoint flag stays off.
  if (hooks.join) {
    if (auto r = hooks.join(plugins, false); !r) return std::unexpected(r.error());
  }
  // 8 to 11.
  call(hooks.managed_state);
  call(hooks.attention_watcher);
  call(hooks.attention_master);
  call(hooks.external_stop);

  // 12. Start scripts and the window's origin.
  Result result;
  Scripts scripts = hooks.scripts ? hooks.scripts() : Scripts{};
  // state_root is asked again rather than reusing the answer of step 5, so it must be callable
  // more than once.
  Backup backup = open_backup(state_root(), result.backup);
  result.choice = choose_window(backup, scripts);
  if (!result.choice.backup_managed) result.backup.reset();
  if (result.backup) {
    // The lambda keeps its own copy, because result goes to the caller and the shell may call the
    // reader after run has returned.
    auto store = *result.backup;
    shell.set_backup([store] { return read_backup(store); });
  }

  // 13. The main window.
  WindowSpec spec;
  spec.url = result.choice.url;
  spec.init_script = result.choice.script;
  spec.guard = nav_guard::Guard(result.choice.old_origin_allowed);
  auto window = shell.build_main_window(spec);
  if (!window) return std::unexpected(window.error());
  result.main = *window;
  if (hooks.overlay_title_bar) hooks.overlay_title_bar(*result.main);
  // Done before show, so the window appears at its restored place instead of jumping there.
  // Without saved geometry or a clamp this step is skipped.
  if (hooks.load_geometry && hooks.clamp) {
    if (auto saved = hooks.load_geometry()) {
      auto monitors = shell.monitors();
      window_ops::restore_geometry(*result.main, *saved, monitors, shell.primary_monitor(), hooks.clamp);
    }
  }
  result.main->show();
  shell.set_window_icon(*result.main, window_icon());
  if (hooks.close_handler) hooks.close_handler(*result.main);

  // 14. The tray item; its failure is fatal.
  if (hooks.tray) {
    if (auto r = hooks.tray(); !r) return std::unexpected(r.error());
  }
  // 15, 16.
  call(hooks.notifications);
  call(hooks.tasks);
  return result;
}

}  // namespace ombrel_ardu_desktop::setup
