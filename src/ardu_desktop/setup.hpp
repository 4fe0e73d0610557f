// The set-up hook: runs once on the main thread while the shell builds the
// application, before its event loop. It settles the data lock for a second
// instance, builds the menu and the key monitor, applies the developer
// switches, joins hub and runner in this process, fills the managed state,
// starts the watchers and tasks, and opens the main window and the tray
// item. A failure of the menu, the join, the main window or the tray item
// fails the hook (and with it the start); every other step logs or skips.
//
// The steps that belong to other parts of the shell are `Hooks`; an empty
// hook does nothing. The window choice (which origin the page opens on, with
// which start scripts) and the window's geometry are decided here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ardu_desktop/nav_guard.hpp"
#include "ardu_desktop/scheme.hpp"
#include "ardu_desktop/window_ops.hpp"
#include "microstore/store.hpp"

namespace ombrel_ardu_desktop::setup {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr int kWidth = 1200;
inline constexpr int kHeight = 820;
inline constexpr int kMinWidth = 640;
inline constexpr int kMinHeight = 480;

// From start-up: the state root used by the data lock, and false only when
// another instance of this edition held the lock.
struct Inputs {
  std::filesystem::path lock_root;
  bool locked = true;
};

// Where the page's local storage backup stands at start.
enum class Backup {
  no_state_root,  // row 1
  no_store,       // row 2: the store would not open
  empty,          // row 3: first start: the page moves itself to the app origin
  stored,         // row 4
};

struct Scripts {
  std::string start;                                       // defines window.__OMBREL__
  std::function<std::string(std::string_view)> move;       // given the target origin
  std::string restore;                                     // puts the backup back
};

struct WindowChoice {
  std::string url;
  std::string script;  // run in the main frame before any page script
  bool old_origin_allowed = false;
  bool backup_managed = false;  // the backup joins the managed state
};

WindowChoice choose_window(Backup backup, const Scripts& scripts);

// Opens the backup store (namespace "webstore") under the state root and
// tells which row applies; the store, when it opened, is left in `store`.
Backup open_backup(const std::optional<std::filesystem::path>& state_root,
                   std::optional<ombrel_microstore::Store>& store);

// The backup text for the scheme's backup path.
std::optional<std::string> read_backup(const ombrel_microstore::Store& store);

// What the hook asks of the application shell.
struct WindowSpec {
  std::string label{kMainLabel};
  std::string title{kProductName};
  int width = kWidth, height = kHeight, min_width = kMinWidth, min_height = kMinHeight;
  std::string url;
  std::string init_script;
  nav_guard::Guard guard{false};
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::expected<window_ops::MainWindow*, std::string> build_main_window(const WindowSpec& spec) = 0;
  virtual std::vector<window_ops::Rect> monitors() const = 0;
  virtual std::optional<window_ops::Point> primary_monitor() const = 0;
  // Hands the scheme `ombrel` its backup reader.
  virtual void set_backup(scheme::BackupReader reader) = 0;
  // Sets the window icon from the shell context's default icon.
  virtual void set_window_icon(window_ops::MainWindow& window, const IconPixels& icon) = 0;
};

using Step = std::function<void()>;
using FatalStep = std::function<std::expected<void, std::string>()>;

// The steps other parts of the shell supply, in the hook's order.
struct Hooks {
  Step second_instance_check;                                            // 1: only when not locked
  FatalStep menu;                                                        // 2
  Step key_monitor;                                                      // 3
  Step clean_pictures;                                                   // 4
  std::function<void(const std::filesystem::path&)> developer_switches;  // 5: given the state root
  std::function<std::optional<std::filesystem::path>()> resources_dir;   // 6
  // 7: joins hub and runner, blocking; given the plugin folder and the
  // endpoint flag (always off here).
  std::function<std::expected<void, std::string>(std::optional<std::filesystem::path>, bool)> join;
  Step managed_state;       // 8: update state, HubLinks, attention-style store
  Step attention_watcher;   // 9
  Step attention_master;    // 10
  Step external_stop;       // 11
  std::function<Scripts()> scripts;                                      // 12
  std::function<std::optional<window_ops::Geometry>()> load_geometry;    // 13.2
  window_ops::Clamp clamp;                                               // 13.2
  std::function<void(window_ops::MainWindow&)> overlay_title_bar;        // 13.1
  std::function<void(window_ops::MainWindow&)> close_handler;            // 13.5
  FatalStep tray;                                                        // 14
  Step notifications;                                                    // 15
  Step tasks;                                                            // 16
};

// What the hook leaves behind for the rest of the app.
struct Result {
  window_ops::MainWindow* main = nullptr;
  WindowChoice choice;
  std::optional<ombrel_microstore::Store> backup;  // managed in rows 2 to 4 (rows 2: none)
};

// The state root, when it resolves.
using StateRoot = std::function<std::optional<std::filesystem::path>()>;

std::expected<Result, std::string> run(Shell& shell, const Inputs& inputs, const Hooks& hooks,
                                       const StateRoot& state_root);

}  // namespace ombrel_ardu_desktop::setup
