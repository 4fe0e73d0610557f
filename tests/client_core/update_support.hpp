// Helpers of the update tests: an application handle that records the
// events it is asked to emit (every thread counts as the main one), and the
// update state built on a temporary state root with a fixed clock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_core/app_handle.hpp"
#include "client_core/update/state.hpp"

namespace ombrel_test {

class EventApp : public ombrel_client_core::AppHandle {
 public:
  bool fail_emits = false;

  bool run_on_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()> task) override {
    task();
    return true;
  }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view event, std::string_view payload) override {
    if (fail_emits) return false;
    std::lock_guard lock(m_);
    events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload)});
    cv_.notify_all();
    return true;
  }
  ombrel_client_core::MainWindow* main_window() override { return nullptr; }

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // The statuses emitted so far, as compact JSON.
  std::vector<std::string> statuses() {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.payload["status"].dump());
    return out;
  }
  // Waits until an emitted status has this kind; false after 30 s.
  bool wait_kind(std::string_view kind, std::size_t from = 0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].payload["status"]["kind"] == kind) return true;
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace ombrel_test
