// The quit and close paths' view of the GTK shell: the main loop, the
// window "main" (its geometry into window-state.json, hiding or minimizing
// it), whether the tray item is shown, ending the loop, and the question
// dialogs.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "ardu_desktop/quit.hpp"

namespace ombrel_platform::gtk {

class QuitShell final : public ombrel_ardu_desktop::quit::Shell {
 public:
  // `main` gives the window "main" as the shell's operations see it,
  // `gtk_main_window` the same as a GtkWindow (or null), and `tray_shown`
  // whether a tray host shows the tray item, on the main thread.
  QuitShell(std::function<ombrel_ardu_desktop::window_ops::MainWindow*()> main,
            std::function<GtkWindow*()> gtk_main_window, std::function<bool()> tray_shown);

  void post(std::function<void()> task) override;
  bool on_main_thread() const override;
  ombrel_ardu_desktop::window_ops::MainWindow* main_window() override { return main_(); }
  void save_geometry(const ombrel_ardu_desktop::window_ops::Geometry& geometry) override;
  void hide_main() override;
  void minimize_main() override;
  bool tray_shown() override { return tray_shown_(); }
  void exit_app() override;
  void show_dialog(const ombrel_ardu_desktop::quit::Dialog& dialog,
                   std::function<void(ombrel_ardu_desktop::quit::Answer)> on_answer) override;

 private:
  std::function<ombrel_ardu_desktop::window_ops::MainWindow*()> main_;
  std::function<GtkWindow*()> gtk_main_;
  std::function<bool()> tray_shown_;
};

// Ends the GTK main loop from any thread (once it runs).
void end_main_loop();

}  // namespace ombrel_platform::gtk
