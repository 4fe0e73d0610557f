#include "platform_gtk/app_handle.hpp"

#include <nlohmann/json.hpp>

#include "platform/glib_main.hpp"
#include "platform_gtk/quit_shell.hpp"

namespace ombrel_platform::gtk {

bool AttentionWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  return true;
}
bool AttentionWindow::deiconify() {
  gtk_window_deiconify(window_);
  return true;
}
bool AttentionWindow::present() {
  gtk_window_present(window_);
  return true;
}
std::optional<bool> AttentionWindow::is_active() { return gtk_window_is_active(window_) != FALSE; }
bool AttentionWindow::set_urgency_hint(bool urgent) {
  gtk_window_set_urgency_hint(window_, urgent ? TRUE : FALSE);
  return true;
}

GtkAppHandle::GtkAppHandle(std::function<GtkWindow*()> window, std::function<Bridge*()> bridge)
    : main_thread_(std::this_thread::get_id()), window_(std::move(window)), bridge_(std::move(bridge)) {}

bool GtkAppHandle::run_on_main(std::function<void()> task) {
  if (is_main_thread()) {
    glib_main::post(std::move(task));
  } else {
    // Always queued from another thread. GLib runs an invoked task at once
    // on the calling thread whenever nobody owns the default context
    // (before the loop starts, after it ends), which would put window and
    // page calls on a runtime thread, and made a page event emitted from
    // one post itself again without end.
    glib_main::post_after(std::chrono::milliseconds(0), std::move(task));
  }
  return true;
}

bool GtkAppHandle::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  glib_main::post_after(delay, std::move(task));
  return true;
}

bool GtkAppHandle::emit(std::string_view event, std::string_view payload_json) {
  // The bridge is the main thread's; an event from elsewhere goes there.
  if (!is_main_thread())
    return run_on_main([this, event = std::string(event), payload = std::string(payload_json)] { emit(event, payload); });
  Bridge* bridge = bridge_();
  if (bridge == nullptr) return false;
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  bridge->emit(event, payload);
  return true;
}

ombrel_client_core::MainWindow* GtkAppHandle::main_window() {
  GtkWindow* window = window_();
  if (window == nullptr) return nullptr;
  current_.emplace(window);
  return &*current_;
}

bool GtkAppHandle::exit_app() {
  end_main_loop();
  return true;
}

}  // namespace ombrel_platform::gtk
