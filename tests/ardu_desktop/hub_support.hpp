// A real hub on a state root of its own, for the tests of the page's
// connections and of the command table, and a page channel that records.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ardu_desktop/hub_links.hpp"
#include "common/temp_env.hpp"
#include "temp_dir.hpp"

namespace ombrel_ardu_desktop::hub_links::hub_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace hub = ombrel_hub_engine;

inline bool wait_until(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The page's channel: what it received and how often it was told of the end.
class Recorder final : public Channel {
 public:
  bool deliver(Frame frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    return gone_ == false;
  }
  void closed() override { ++closes_; }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void go_away() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  std::atomic<int> closes_{0};

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
  bool gone_ = false;
};

inline Frame bytes(std::string_view s) { return Frame(s.begin(), s.end()); }

// A hub on a state root of its own, on a runtime of two threads.
// Wrapped in an optional for the future, which needs a default value.
inline asio::awaitable<std::optional<hub::app::App>> build(asio::any_io_executor ex, hub::config::HubConfig config) {
  co_return co_await hub::app::App::build(std::move(ex), std::move(config));
}

class Hub {
 public:
  asio::any_io_executor executor() { return io_.get_executor(); }
  const std::filesystem::path& root() const { return dir_.path(); }
  Hub() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    hub::config::HubConfig config;
    config.no_key = true;
    config.registry_path = dir_ / "hub-registry.toml";
    auto built = asio::co_spawn(io_, build(io_.get_executor(), std::move(config)), asio::use_future);
    links_.emplace(std::move(*built.get()));
  }
  ~Hub() {
    links_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  HubLinks& links() { return *links_; }
  void send(std::uint32_t conn, Frame frame) {
    asio::co_spawn(io_, links_->send(conn, std::move(frame)), asio::use_future).get();
  }

 private:
  ombrel_test::TempDir dir_;
  ombrel_test::ScopedEnv home_{"OMBREL_HOME", dir_.path().string()};
  // Kept for the life of the test program: the hub's blocking pool can
  // still reach its runtime while the runtime's leftover tasks are destroyed.
  static asio::io_context& kept_runtime() {
    static auto* kept = new std::vector<asio::io_context*>;
    kept->push_back(new asio::io_context);
    return *kept->back();
  }
  asio::io_context& io_ = kept_runtime();
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<HubLinks> links_;
};


}  // namespace ombrel_ardu_desktop::hub_links::hub_test
