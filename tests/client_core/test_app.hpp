// A plain desktop shell for the attention tests: GLib's main loop on a
// thread of its own, the events it is asked to emit, and a window "main"
// that records what is done to it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_core/app_handle.hpp"
#include "desktop_bus.hpp"
#include "platform/glib_main.hpp"

namespace ombrel_test {

struct RecordingWindow : ombrel_client_core::MainWindow {
  std::mutex m;
  std::vector<std::string> calls;
  std::optional<bool> active = false;
  bool urgent = false;

  void note(std::string call) {
    std::lock_guard lock(m);
    calls.push_back(std::move(call));
  }
  bool show() override { note("show"); return true; }
  bool deiconify() override { note("deiconify"); return true; }
  bool present() override { note("present"); return true; }
  std::optional<bool> is_active() override { std::lock_guard lock(m); return active; }
  bool set_urgency_hint(bool u) override {
    std::lock_guard lock(m);
    urgent = u;
    calls.push_back(u ? "urgent" : "calm");
    return true;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  bool is_urgent() { std::lock_guard lock(m); return urgent; }
};

class TestApp : public ombrel_client_core::AppHandle {
 public:
  bool with_window = true;
  RecordingWindow window;

  bool run_on_main(std::function<void()> task) override {
    ombrel_platform::glib_main::post(std::move(task));
    return true;
  }
  bool run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    ombrel_platform::glib_main::post_after(delay, std::move(task));
    return true;
  }
  bool is_main_thread() const override { return ombrel_platform::glib_main::is_main_thread(); }
  bool emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event) + " " + std::string(payload));
    cv_.notify_all();
    return true;
  }
  ombrel_client_core::MainWindow* main_window() override { return with_window ? &window : nullptr; }

  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::size_t event_count() {
    std::lock_guard lock(m_);
    return events_.size();
  }
  // Waits until at least `n` events were emitted.
  bool wait_events(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  // Runs `fn` on the main loop and waits for it.
  void sync() {
    std::promise<void> done;
    run_on_main([&] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace ombrel_test
