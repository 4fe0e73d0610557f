#include "platform_gtk/app.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <span>
#include <stdexcept>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ardu/diag.hpp"
#include "ardu/home.hpp"
#include "ardu/wire_in_process.hpp"
#include "ardu_desktop/commands.hpp"
#include "ardu_desktop/hub_links.hpp"
#include "ardu_desktop/lock.hpp"
#include "ardu_desktop/nav_guard.hpp"
#include "ardu_desktop/quit.hpp"
#include "ardu_desktop/menu.hpp"
#include "ardu_desktop/reap.hpp"
#include "ardu_desktop/tray.hpp"
#include "ardu_desktop/scheme.hpp"
#include "ardu_desktop/setup.hpp"
#include "ardu_desktop/single_instance.hpp"
#include "client_core/attention_master.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/exit_on_external_stop.hpp"
#include "client_core/init_script.hpp"
#include "client_core/picture.hpp"
#include "client_core/window_state.hpp"
#include "client_core/rumble.hpp"
#include "client_core/toast_fdo.hpp"
#include "client_core/update/check.hpp"
#include "client_core/update/install.hpp"
#include "client_core/update/relaunch.hpp"
#include "client_core/update/state.hpp"
#include "client_core/update/unpack.hpp"
#include "common/location.hpp"
#include "client_core/webstore.hpp"
#include "common/logging.hpp"
#include "common/watched.hpp"
#include "common/paths.hpp"
#include "platform/glib_main.hpp"
#include "platform_gtk/app_handle.hpp"
#include "platform_gtk/app_services.hpp"
#include "platform_gtk/bridge.hpp"
#include "platform_gtk/dialog.hpp"
#include "platform_gtk/keys.hpp"
#include "platform_gtk/quit_shell.hpp"
#include "platform_gtk/tray_appindicator.hpp"
#include "platform_gtk/webview.hpp"
#include "platform_gtk/window.hpp"
#include "runner/agent_message/removal.hpp"
#include "runner/consent/start_hooks.hpp"
#include "runner/launch/cli.hpp"
#include "runner/state/monitor_hooks.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/ws/requests/settings_reply.hpp"

namespace ombrel_platform::gtk {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace desk = ombrel_ardu_desktop;
namespace desktop = ombrel_ardu_desktop::desktop;
namespace log = ombrel_config_common::logging;
namespace paths = ombrel_config_common::paths;

namespace {

constexpr std::string_view kTarget = "ombrel_ardu_desktop";
// How long the exit waits, after the reap, for an abandoned install to
// remove its files: its download has already been cut.
constexpr std::chrono::seconds kInstallsEndLimit{5};
constexpr std::string_view kDefaultFilter =
    "warn,ombrel_hub_engine=info,ombrel_runner=info,ombrel_ardu_core=info,ombrel_ardu_desktop=info,"
    "ombrel_ardu=info,ombrel_client_core=info,updater=info";

// The line on standard error, then a warning dialog when a display is there.
void fatal_dialog(const std::string& text) {
  std::cerr << "Ombrel Vask: " << text << std::endl;
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Ombrel Vask");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// The start event's description of this build: the source revision and
// when it was built.
std::string version_description(const desk::ShellContext& context) {
  return fmt::format("{}, built {:%Y-%m-%dT%H:%M:%SZ}", OMBREL_BUILD_VERSION,
                     fmt::gmtime(static_cast<std::time_t>(context.build_time)));
}

// The saved place of the main window, in the shell's terms.
std::optional<desk::window_ops::Geometry> saved_geometry() {
  const auto saved = ombrel_client_core::window_state::load();
  if (!saved) return std::nullopt;
  return desk::window_ops::Geometry{saved->x, saved->y, saved->w, saved->h, saved->maximized};
}

// Fits a saved place onto the monitors present.
desk::window_ops::Rect fit_geometry(const desk::window_ops::Geometry& saved,
                                    std::span<const desk::window_ops::Rect> monitors, std::size_t fallback) {
  namespace ws = ombrel_client_core::window_state;
  auto i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  auto u32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  std::vector<ws::Rect> screens;
  for (const auto& m : monitors) screens.push_back({i32(m.x), i32(m.y), u32(m.w), u32(m.h)});
  const auto fitted =
      ws::clamp({i32(saved.x), i32(saved.y), u32(saved.w), u32(saved.h), saved.maximized}, screens, fallback);
  return {fitted.x, fitted.y, fitted.w, fitted.h};
}

// Runs `fn` on the GTK main thread.
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The tray task's view of the shell.
class TrayHost final : public desk::tray::Host {
 public:
  TrayHost(std::function<GtkWindow*()> main, std::function<desk::tray::TrayItem*()> item)
      : main_(std::move(main)), item_(std::move(item)) {}
  // Always queued: the tray task posts from a runtime thread, and GLib runs
  // an invoked task at once on the calling thread while nobody owns the
  // main context (before the loop starts), which would put tray and window
  // calls on that thread.
  void post(std::function<void()> task) override {
    ombrel_platform::glib_main::post_after(std::chrono::milliseconds(0), std::move(task));
  }
  std::optional<bool> main_focused() override {
    GtkWindow* w = main_();
    if (w == nullptr) return std::nullopt;
    return gtk_window_is_active(w) != FALSE;
  }
  desk::tray::TrayItem* tray_item() override { return item_(); }
  void dismiss() override { ombrel_client_core::toast_fdo::dismiss(); }

 private:
  std::function<GtkWindow*()> main_;
  std::function<desk::tray::TrayItem*()> item_;
};

}  // namespace

int run_app(const std::vector<std::string>& args, desk::ShellContext context) {
  // The one switch, matched exactly: take back the files earlier versions
  // wrote into the agents' folders, then end.
  if (std::find(args.begin(), args.end(), "--remove-agent-files") != args.end()) {
    ombrel_runner::agent_message::remove_agent_files(std::nullopt);
    return 0;
  }

  // An install ends in the ordinary quit, whose exit starts the new copy:
  // by then the event loop is over, and exec closes the data lock (its
  // descriptor is close-on-exec) before the new copy takes it.
  ombrel_client_core::update::remember_arguments(args);
  std::atexit([] { ombrel_client_core::update::relaunch_if_requested(); });
  if (const auto exe = ombrel_client_core::update::running_executable()) {
    if (const auto root = ombrel_config_common::location::install_root_from_executable(*exe))
      ombrel_client_core::update::remove_leftovers(*root);
  }

  const fs::path home = ombrel_ardu_core::ardu_home();
  paths::redirect_home(home);
  ombrel_runner::cli::ensure_agent_path();
  static auto log_guard = log::init("ardu", kDefaultFilter);
  OMBREL_LOG(log::Level::info, kTarget, "ombrel-ardu", {"version", version_description(context)},
             {"bundle", std::string(desk::kPackageVersion)});

  const auto state_root = paths::ombrel_dir();
  const fs::path lock_root = state_root ? *state_root : home;
  const auto outcome = desktop::lock_data(lock_root, std::chrono::seconds(5), [](const desktop::LockOutcome& o) {
    return std::holds_alternative<desktop::HeldByOther>(o);
  });
  bool locked = true;
  if (auto* other = std::get_if<desktop::HeldByOther>(&outcome)) {
    OMBREL_LOG(log::Level::warn, kTarget, "the data is held by another app, not starting",
               {"holder", other->holder.value_or("none")});
    fatal_dialog(desktop::held_message(other->holder));
    return 1;
  }
  if (auto* failed = std::get_if<desktop::NotLockable>(&outcome)) {
    OMBREL_LOG(log::Level::warn, kTarget, "the data could not be locked, running without the lock",
               {"error", failed->error.message()});
  }
  if (std::holds_alternative<desktop::HeldBySameEdition>(outcome)) {
    locked = false;
    if (desktop::hand_over(lock_root)) return 0;  // the running instance shows itself
  }

  // The display first: ending here must find no runtime thread, which
  // would still be running when the static objects are destroyed.
  // A failed build of the application: the start-up that called us says so
  // and ends with its status.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");

  // The asynchronous runtime: the hub's and the runner's tasks.
  static asio::io_context io;
  static auto work = asio::make_work_guard(io);
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    std::thread([] { io.run(); }).detach();
  }

  static desk::scheme::Scheme app_scheme(context.assets, context.page_policy, true);
  static desk::scheme::Scheme old_scheme(context.assets, context.page_policy, false);
  std::optional<fs::path> webview_dir;
  if (state_root) webview_dir = *state_root / "webview";
  static WebContext web_context(webview_dir, app_scheme, old_scheme);
  static SetupShell shell(web_context, app_scheme);
  static std::optional<ombrel_ardu_core::Joined> joined;
  static std::shared_ptr<desktop::HandOverListener> listener;
  // The managed state of the command table, filled by the set-up hook.
  static std::optional<ombrel_ardu_core::diag::Diag> diag;
  static std::optional<desk::hub_links::HubLinks> links;
  static std::optional<ombrel_client_core::webstore::WebStore> webstore;
  static std::optional<ombrel_client_core::attention_style::AttentionStyleStore> attention_style;
  static std::optional<ombrel_client_core::attention_style::StyleWatcher> style_watcher;
  static std::optional<ombrel_client_core::attention_master::AttentionMaster> attention_master;
  static std::optional<desk::commands::Dispatcher> table;
  static std::shared_ptr<ombrel_client_core::update::Updates> updates;
  static std::unique_ptr<Bridge> bridge;
  static AppServices services([] { return shell.main() != nullptr ? shell.main()->gtk_window() : nullptr; },
                             []() -> std::optional<ombrel_runner::ws::conn::SettingsPlace> {
                               if (!joined) return std::nullopt;
                               return ombrel_runner::ws::conn::settings_place(joined->runner);
                             });
  static const ombrel_client_core::App app_handle = std::make_shared<GtkAppHandle>(
      [] { return shell.main() != nullptr ? shell.main()->gtk_window() : nullptr; },
      [] { return services.bridge(); });
  static std::unique_ptr<AppIndicatorTray> tray_item;
  static TrayHost tray_host([] { return shell.main() != nullptr ? shell.main()->gtk_window() : nullptr; },
                            []() -> desk::tray::TrayItem* { return tray_item.get(); });
  static QuitShell quit_shell([]() -> desk::window_ops::MainWindow* { return shell.main(); },
                              [] { return shell.main() != nullptr ? shell.main()->gtk_window() : nullptr; },
                              [] { return tray_item != nullptr && tray_item->shown(); });
  static desk::menu::ShellMenu shell_menu(quit_shell, app_handle, io.get_executor(), [] {
    return joined ? joined->runner.sessions : nullptr;
  });

  desk::setup::Hooks hooks;
  hooks.second_instance_check = [&] {
    if (const auto status = desktop::settle_second_instance(lock_root, std::chrono::seconds(10), fatal_dialog))
      std::exit(*status);
  };
  // Pictures opened from earlier runs that nobody has looked at for a day.
  hooks.clean_pictures = [] { ombrel_client_core::picture::clean_at_start(); };
  hooks.resources_dir = []() -> std::optional<fs::path> {
    auto dir = services.resource_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  hooks.developer_switches = [](const fs::path& root) {
    diag.emplace(ombrel_ardu_core::diag::Diag::open(root));
    diag->apply_saved();
  };
  hooks.join = [](std::optional<fs::path> plugins, bool endpoint) -> std::expected<void, std::string> {
    ombrel_ardu_core::JoinOptions options;
    options.plugins_dir = std::move(plugins);
    options.endpoint = endpoint;
    ombrel_runner::state::add_lifecycle_hooks(options.hooks, io.get_executor());
    ombrel_runner::state::add_monitor_hooks(options.hooks, io.get_executor());
    // The plugin manager: an agent session gets its plugins (and with them
    // its picture switch), and the automatic restart and the older-plugin
    // marks run.
    ombrel_runner::consent::add_plugin_hooks(options.hooks, io.get_executor());
    auto result = asio::co_spawn(io, ombrel_ardu_core::wire_in_process(io.get_executor(), std::move(options)),
                                 asio::use_future)
                      .get();
    if (!result) return std::unexpected(result.error());
    joined.emplace(std::move(*result));
    return {};
  };
  hooks.managed_state = [&] {
    namespace update = ombrel_client_core::update;
    auto config = desk::update_config(context, OMBREL_BUILD_VERSION);
    // After an install: the ordinary quit, then the new copy (see run_app's end).
    config.relaunch = [](fs::path program) {
      update::request_relaunch(std::move(program));
      desk::quit::quit_now(quit_shell);
    };
    updates = update::Updates::load_with_ownership(true, false, std::move(config));
    links.emplace(joined->hub);
    if (state_root) webstore.emplace(ombrel_client_core::webstore::WebStore::open(*state_root));
    attention_style.emplace(ombrel_client_core::attention_style::AttentionStyleStore::create());
  };
  hooks.attention_watcher = [] {
    if (auto watcher = ombrel_client_core::attention_style::watch_style_changes(app_handle))
      style_watcher.emplace(std::move(*watcher));
  };
  hooks.attention_master = [] {
    attention_master.emplace(ombrel_client_core::attention_master::AttentionMaster::create());
    // The command table, once its managed state is all there.
    table.emplace(services,
                  desk::commands::State{.links = &*links,
                                        .diag = diag ? &*diag : nullptr,
                                        .webstore = webstore ? &*webstore : nullptr,
                                        .app = app_handle,
                                        .attention_style = &*attention_style,
                                        .attention_master = &*attention_master,
                                        .updates = updates},
                  io.get_executor());
  };
  hooks.notifications = [] {
    ombrel_client_core::rumble::request_badge_authorization();
    if (!ombrel_client_core::toast_fdo::install_click_handler(app_handle))
      OMBREL_LOG(log::Level::debug, kTarget, "no notification click handler (not an app bundle)");
    // The window coming to the front ends a bounce and takes back the
    // notifications it no longer needs.
    if (Window* main = shell.main()) {
      g_signal_connect(main->gtk_window(), "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         ombrel_client_core::toast_fdo::dismiss();
                         ombrel_client_core::rumble::focus_returned(app_handle);
                         return FALSE;
                       }),
                       nullptr);
    }
  };
  // The script bridge goes into the main window's view before its page
  // loads; it takes calls only from the origin the window was opened on.
  shell.set_before_load([](WebKitWebView* view, const desk::setup::WindowSpec& spec) {
    const bool old_origin = spec.guard.old_origin_allowed();
    auto dispatch = [](std::string_view name, nlohmann::json args, desk::commands::Reply reply) {
      return table && table->call(name, std::move(args), std::move(reply));
    };
    auto origin_ok = [old_origin](std::string_view uri) {
      return desk::nav_guard::is_app_origin(uri) || (old_origin && desk::nav_guard::is_old_origin(uri));
    };
    bridge = std::make_unique<Bridge>(view, dispatch, services, origin_ok);
    services.set_bridge(bridge.get());
  });
  hooks.external_stop = [] {
    asio::co_spawn(io, ombrel_client_core::exit_on_external_stop(app_handle), [](std::exception_ptr failure) {
      // The app runs on without it; every other way to quit still works.
      if (failure)
        OMBREL_LOG(log::Level::error, kTarget, "the external stop is not handled",
                   {"error", log::panic_text(failure)});
    });
  };
  hooks.scripts = [] {
    desk::setup::Scripts scripts;
    scripts.start = ombrel_client_core::ombrel_init_script(desk::kEdition, desk::kProductName, "ipc", std::nullopt,
                                                           std::nullopt);
    scripts.move = [](std::string_view target) { return ombrel_client_core::webstore::move_script(target); };
    scripts.restore = std::string(ombrel_client_core::webstore::restore_script());
    return scripts;
  };
  hooks.load_geometry = saved_geometry;
  hooks.clamp = fit_geometry;
  hooks.close_handler = [](desk::window_ops::MainWindow& window) {
    GtkWindow* w = static_cast<Window&>(window).gtk_window();
    // The menu's accelerators and the key monitor live on the main window
    // (the page draws the window's top; there is no menu bar).
    add_menu_accelerators(w, [](std::string_view id) { ombrel_client_core::menu::handle_menu_event(id, shell_menu); });
    install_key_monitor(w, [](std::string_view action) {
      return app_handle->emit(desk::menu::kActionEvent, desk::menu::action_payload(action));
    });
    on_close_request(static_cast<Window&>(window), [] { desk::quit::confirm_close(quit_shell); });
  };

  hooks.tray = [&]() -> std::expected<void, std::string> {
    // The pictures go into a private folder of the state root (a fresh
    // temporary one without it).
    fs::path pictures;
    if (state_root) {
      pictures = *state_root / "tray";
    } else {
      gchar* tmp = g_dir_make_tmp("ombrel-tray-XXXXXX", nullptr);
      if (tmp == nullptr) return std::unexpected(std::string("no folder for the tray's pictures"));
      pictures = tmp;
      g_free(tmp);
    }
    auto made = AppIndicatorTray::create(pictures, [](std::string_view id) {
      desk::tray::on_tray_menu(
          id, [] { desk::window_ops::show_main(shell.main()); }, [] { desk::quit::quit_now(quit_shell); });
    });
    if (!made) return std::unexpected(made.error());
    tray_item = std::move(*made);
    // The attention badge's count beside the picture; the sinks run on the
    // main thread.
    ombrel_client_core::rumble::add_badge_sink([](std::optional<std::int64_t> count) {
      if (tray_item) tray_item->set_label(count ? std::to_string(*count) : std::string());
    });
    return {};
  };
  hooks.tasks = [] {
    asio::co_spawn(io,
                   ombrel_config_common::logging::Watched(
                       "tray blink", desk::tray::tray_blink(tray_host, joined ? joined->runner.sessions : nullptr)),
                   asio::detached);
    asio::co_spawn(io, desk::tray::check_updates_once(app_handle, updates), asio::detached);
  };

  auto state_root_fn = [&]() -> std::optional<fs::path> {
    if (state_root) return *state_root;
    return std::nullopt;
  };
  auto built = desk::setup::run(shell, {lock_root, locked}, hooks, state_root_fn);
  if (!built) throw std::runtime_error(built.error());
  // A later start of this edition hands over here: the window comes forward.
  if (auto made = desktop::HandOverListener::listen(io.get_executor(), lock_root, [] {
        on_main([] {
          if (Window* main = shell.main()) {
            main->show();
            main->unminimize();
            main->focus();
          }
        });
      })) {
    listener = *made;
  }
  gtk_main();

  // The exit: every way out ends the loop above. The question on screen, if
  // any, is moot; the notification goes, then the sessions are saved and
  // ended while this thread waits (at most 17 s). The loop has ended, so
  // this thread takes GLib's context again for the notification's close.
  close_questions();
  // An install that has not swapped its tree in yet is abandoned: its
  // download ends now, and it removes its files during the reap.
  ombrel_client_core::update::abandon_installs();
  g_main_context_acquire(nullptr);
  desk::reap::on_run_event(desk::reap::RunEvent::exit, [] { ombrel_client_core::toast_fdo::dismiss(); },
                           joined ? &joined->runner : nullptr, io.get_executor());
  g_main_context_release(nullptr);
  // The runtime's threads still run the leftovers of hub and runner, so the
  // process ends here rather than through the static destructors (which
  // would wait for them): the log written out, then the new copy after an
  // install, else the end with status 0.
  if (!ombrel_client_core::update::wait_for_installs(kInstallsEndLimit))
    OMBREL_LOG(log::Level::warn, kTarget, "an abandoned update install did not end in time; its files may remain");
  log_guard.reset();
  std::fflush(nullptr);
  ombrel_client_core::update::relaunch_if_requested();
  std::_Exit(0);
}

}  // namespace ombrel_platform::gtk
