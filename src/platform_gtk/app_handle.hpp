// The application handle the attention services use, over GTK: GLib's main
// loop, events to the page through the main window's script bridge, and the
// window "main" itself.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <thread>

#include "client_core/app_handle.hpp"
#include "platform_gtk/bridge.hpp"

namespace ombrel_platform::gtk {

// The window "main" as the attention services see it.
class AttentionWindow final : public ombrel_client_core::MainWindow {
 public:
  explicit AttentionWindow(GtkWindow* window) : window_(window) {}
  bool show() override;
  bool deiconify() override;
  bool present() override;
  std::optional<bool> is_active() override;
  bool set_urgency_hint(bool urgent) override;

 private:
  GtkWindow* window_;
};

class GtkAppHandle final : public ombrel_client_core::AppHandle {
 public:
  // Made on the main thread. `window` and `bridge` give the main window and
  // its bridge (or null), on the main thread.
  GtkAppHandle(std::function<GtkWindow*()> window, std::function<Bridge*()> bridge);

  bool run_on_main(std::function<void()> task) override;
  bool run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  // The thread that made the handle, not the loop's owner: the set-up hook
  // runs on it before the loop starts, and must not wait for the loop.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool emit(std::string_view event, std::string_view payload_json) override;
  ombrel_client_core::MainWindow* main_window() override;
  // Ends the GTK main loop; the app's exit follows.
  bool exit_app() override;

 private:
  std::thread::id main_thread_;
  std::function<GtkWindow*()> window_;
  std::function<Bridge*()> bridge_;
  std::optional<AttentionWindow> current_;
};

}  // namespace ombrel_platform::gtk
