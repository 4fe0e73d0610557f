// What the attention services need of the desktop shell: its main loop, its
// events to the page and the window "main". The GTK shell implements these;
// tests use plain implementations. Window calls and emits are made on the
// main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ombrel_client_core {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Each reports failure by false; callers may ignore it.
  virtual bool show() = 0;
  virtual bool deiconify() = 0;
  virtual bool present() = 0;
  // Whether the window has the focus; none when that cannot be told.
  virtual std::optional<bool> is_active() = 0;
  virtual bool set_urgency_hint(bool urgent) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Hands a task to the main loop; false when the loop has ended.
  virtual bool run_on_main(std::function<void()> task) = 0;
  virtual bool run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Emits an event with a JSON payload to every window of the application.
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // The window "main", or none; valid until control returns to the loop.
  virtual MainWindow* main_window() = 0;
  // Asks the application to end with status 0: its event loop stops, and
  // the exit that follows saves and ends the sessions. Does not wait. False
  // when this handle cannot end the application.
  virtual bool exit_app() { return false; }
};

using App = std::shared_ptr<AppHandle>;

// A shell with no window whose main thread is the calling one: tasks run at
// once, delayed ones too when `delayed_at_once` (else they are refused), and
// events go nowhere. Tools, benchmarks and tests start from it, keeping the
// events where they need them.
class InlineApp : public AppHandle {
 public:
  explicit InlineApp(bool delayed_at_once = false) : delayed_at_once_(delayed_at_once) {}
  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()> task) override {
    if (!delayed_at_once_) return false;
    task();
    return true;
  }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view, std::string_view) override { return true; }
  MainWindow* main_window() override { return nullptr; }

 private:
  bool delayed_at_once_;
};

// Runs `work` on the main thread and gives its result: at once when called
// there, else through the loop, waiting for it; `fallback` when the loop has
// ended.
template <class T>
T on_main(const App& app, std::function<T()> work, T fallback);
void on_main(const App& app, std::function<void()> work);

}  // namespace ombrel_client_core

#include <future>

namespace ombrel_client_core {

template <class T>
T on_main(const App& app, std::function<T()> work, T fallback) {
  if (app->is_main_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!app->run_on_main([promise, work = std::move(work)] { promise->set_value(work()); })) return fallback;
  return future.get();
}

inline void on_main(const App& app, std::function<void()> work) {
  on_main<bool>(app, [work = std::move(work)] { work(); return true; }, false);
}

}  // namespace ombrel_client_core
