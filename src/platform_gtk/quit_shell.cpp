#include "platform_gtk/quit_shell.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "client_core/window_state.hpp"
#include "platform/glib_main.hpp"
#include "platform_gtk/dialog.hpp"

namespace ombrel_platform::gtk {

namespace quit = ombrel_ardu_desktop::quit;
namespace ops = ombrel_ardu_desktop::window_ops;

void end_main_loop() {
  // Queued, never run at once: GLib runs an invoked task on the calling
  // thread when nobody owns the main context, as before the loop starts
  // (a SIGTERM during the set-up), and there it found no loop to end and
  // the quit was lost. Queued, the loop's first turn ends it.
  glib_main::post_after(std::chrono::milliseconds(0), [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

QuitShell::QuitShell(std::function<ops::MainWindow*()> main, std::function<GtkWindow*()> gtk_main_window,
                     std::function<bool()> tray_shown)
    : main_(std::move(main)), gtk_main_(std::move(gtk_main_window)), tray_shown_(std::move(tray_shown)) {}

void QuitShell::post(std::function<void()> task) { glib_main::post(std::move(task)); }

bool QuitShell::on_main_thread() const { return glib_main::is_main_thread(); }

void QuitShell::save_geometry(const ops::Geometry& g) {
  auto i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  auto u32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  ombrel_client_core::window_state::save({i32(g.x), i32(g.y), u32(g.w), u32(g.h), g.maximized});
}

void QuitShell::hide_main() {
  if (GtkWindow* w = gtk_main_()) gtk_widget_hide(GTK_WIDGET(w));
}

void QuitShell::minimize_main() {
  if (GtkWindow* w = gtk_main_()) gtk_window_iconify(w);
}

void QuitShell::exit_app() {
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    end_main_loop();  // asked before the loop runs: it ends as soon as it starts
  }
}

void QuitShell::show_dialog(const quit::Dialog& dialog, std::function<void(quit::Answer)> on_answer) {
  show_question(gtk_main_(), dialog, std::move(on_answer));
}

}  // namespace ombrel_platform::gtk
