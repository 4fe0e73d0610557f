// Shared pieces of the runner benchmarks: the workloads, a process-wide
// io_context on 4 threads, running the reference programs, and a runner
// serving a socket with a blocking WebSocket client to talk to it (its Beast
// code lives in runner_bench_support.cpp alone).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runner/launch/cli.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::bench {

namespace fs = std::filesystem;

// The workload's size: 64 MiB, or OMBREL_BENCH_MIB (16 on CI's 2 cores).
inline int workload_mib() {
  const char* v = std::getenv("OMBREL_BENCH_MIB");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 64;
}

inline const char* kWorkloads[] = {"plain", "log", "tui"};

// The source folder: OMBREL_SOURCE_DIR, else two folders above the build
// folder that holds this program (build/<name>/runner_bench).
inline fs::path source_dir() {
  if (const char* v = std::getenv("OMBREL_SOURCE_DIR")) return v;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

inline std::string tool(const char* name) { return (source_dir() / "tools" / name).string(); }

// tools/gen_workload.py output, made once per run into the temporary folder.
inline fs::path workload(int index) {
  const int mib = workload_mib();
  const auto dir = fs::temp_directory_path() / "ombrel-bench-workloads";
  fs::create_directories(dir);
  const auto path = dir / (std::string(kWorkloads[index]) + "." + std::to_string(mib));
  if (!fs::exists(path)) {
    const auto cmd = "python3 '" + tool("gen_workload.py") + "' " + std::string(kWorkloads[index]) +
                     " " + std::to_string(mib) + " '" + path.string() + ".tmp' && mv '" + path.string() +
                     ".tmp' '" + path.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return path;
}

// The folders made by scratch_dir, removed when the program exits.
inline std::vector<fs::path>& scratch_dirs() {
  static auto* dirs = [] {
    auto* made = new std::vector<fs::path>;
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : scratch_dirs()) fs::remove_all(d, ec);
    });
    return made;
  }();
  return *dirs;
}

// A new folder of this run under the temporary folder, named after `name`
// and the pid, removed when the program exits.
inline fs::path scratch_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("ombrel-bench-" + name + "-" + std::to_string(::getpid()));
  fs::create_directories(d);
  scratch_dirs().push_back(d);
  return d;
}

inline boost::asio::io_context& io() {
  static auto* ctx = [] {
    auto* c = new boost::asio::io_context;
    static auto guard = boost::asio::make_work_guard(*c);
    for (int i = 0; i < 4; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

inline double cpu_seconds_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall seconds of a shell command.
inline double time_command(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The number a command prints.
inline double command_number(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  ::pclose(p);
  return v;
}

// A runner built from `config`, serving owner connections on `socket` on
// io() for the rest of the run.
struct Runner {
  state::RunnerState state;
  fs::path socket;
};
Runner& serve_runner(const cli::Resolved& config, const fs::path& socket);

// A blocking WebSocket client on the benchmark's thread.
class Client {
 public:
  explicit Client(const fs::path& socket);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& frame);
  // The next message, whatever it is.
  std::string next();
  // The next message, or none when nothing came within the limit (the link
  // is then given up: a cancelled read leaves it unusable).
  std::optional<std::string> next_within(std::chrono::milliseconds limit);
  // Sends a request as a Control frame; the reply with its id.
  nlohmann::json ask(const nlohmann::json& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Each iteration's wall time, for the 99th percentile beside the mean.
class Laps {
 public:
  void start() { at_ = std::chrono::steady_clock::now(); }
  void stop() {
    laps_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at_).count());
  }
  void report(benchmark::State& state) {
    if (laps_.empty()) return;
    std::sort(laps_.begin(), laps_.end());
    state.counters["p99_us"] = laps_[std::min(laps_.size() - 1, laps_.size() * 99 / 100)];
  }

 private:
  std::chrono::steady_clock::time_point at_;
  std::vector<double> laps_;
};

}  // namespace ombrel_runner::bench
