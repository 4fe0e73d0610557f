// Helpers of the link tests: a runtime with threads, waiting for a
// condition, a child program that prints its ready line (the Python runner
// double, runner-e2e-serve --tcp), and a WebSocket runner double on the
// other end of a local socket pair.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/posix.hpp"
#include "proto/frame.hpp"
#include "skip_or_fail.hpp"

extern char** environ;

namespace links_test {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using Frame = ombrel_proto::Frame;

inline Frame bytes(std::string_view s) { return Frame(s.begin(), s.end()); }
inline std::string text(const Frame& f) { return std::string(f.begin(), f.end()); }

// A runtime of two threads for one test.
class Io {
 public:
  Io() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  asio::any_io_executor strand() { return asio::make_strand(io_); }

  // Runs the task to its end (at most 30 s).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(strand(), std::move(task), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls the condition until it holds or the limit passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string build_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }
inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}
inline bool websockets_ready() {
  return std::system((python() + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0;
}

// A child program whose first line of standard output is "ready <what>".
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    namespace posix = ombrel_config_common::posix;
    auto out = posix::make_pipe();
    if (!out) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const posix::ChildSetup setup{.stdio = {posix::ChildSetup::kKeep, out->write.get(), posix::ChildSetup::kKeep}};
    auto started = posix::start_program(args[0], args.data(), environ, setup);
    if (!started) return;
    pid_ = *started;
    out->write.reset();
    out_ = std::move(out->read);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_.get(), &c, 1) != 1) break;
      if (c == '\n') {
        if (line.rfind("ready ", 0) == 0) ready_ = line.substr(6);
        break;
      }
      line.push_back(c);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // What follows "ready " on the first line; empty when it never came.
  const std::string& ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ombrel_config_common::posix::wait_child(pid_);
    pid_ = -1;
    out_.reset();
  }

 private:
  pid_t pid_ = -1;
  ombrel_config_common::posix::Fd out_;
  std::string ready_;
};

// The Python runner double (runner_double.py) in one mode on host:port
// (port 0: a free one). Its ready text is the port.
inline std::unique_ptr<Child> python_double(const std::string& mode, const std::string& host = "127.0.0.1",
                                            int port = 0) {
  return std::make_unique<Child>(std::vector<std::string>{python(), std::string(OMBREL_SOURCE_DIR) + "/tests/hub/runner_double.py",
                                                          mode, host, std::to_string(port)});
}

// A WebSocket server on the far end of a local socket pair: a runner double
// that records the frames it gets and sends what a test asks. Its Beast
// stream lives in links_pair_runner.cpp, compiled once, so that the files
// including this header neither parse Beast's WebSocket nor instantiate it.
class PairRunner {
 public:
  // Makes the pair; `hub_end` is the near end, for the hub's handshake.
  PairRunner(Io& io, local::socket& hub_end, std::size_t read_max = 1 << 20);
  ~PairRunner();
  PairRunner(const PairRunner&) = delete;
  PairRunner& operator=(const PairRunner&) = delete;

  std::vector<std::string> got();
  bool ended();

  // Sends one message: binary, text, a ping. True when it was written.
  // Each waits for the double's side of the upgrade to finish first: the
  // hub's handshake may complete before it does, and Beast refuses a write
  // on a stream not yet open.
  bool send(std::string data, bool binary = true);
  bool ping();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace links_test
