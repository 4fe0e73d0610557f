#include "platform_gtk/app_handle.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ombrel_platform::gtk {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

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
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
  return true;
}

bool GtkAppHandle::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, new std::function<void()>(std::move(task)), drop_task);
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

}  // namespace ombrel_platform::gtk
