// Side-by-side costs of the common foundation against the plain way:
//   - a private atomic write of 4 KiB against a hand-written
//     open/write/fsync/close/rename of the same bytes;
//   - the caller's cost of one log line into the file output (our bounded
//     queue in front of the daily file) against spdlog's own async_logger in
//     front of the same kind of sink, with the 99th percentile per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log_sinks.hpp"
#include "common/logging.hpp"
#include "common/private_write.hpp"

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;

namespace {

// A folder on the disk the state root would use (TMPDIR, else /var/tmp:
// /tmp may be memory-backed, where a flush costs nothing).
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") +
                          "/ombrel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const std::string kFourKiB(4096, 'k');

void BM_WriteSecureAtomic4KiB(benchmark::State& state) {
  BenchDir dir;
  const fs::path target = dir.path / "hub-noise.key";
  for (auto _ : state) {
    if (!ombrel_config_common::paths::write_secure_atomic(target, kFourKiB)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteSecureAtomic4KiB)->UseRealTime();

void BM_HandWrittenOpenWriteFsyncRename4KiB(benchmark::State& state) {
  BenchDir dir;
  const fs::path target = dir.path / "hub-noise.key";
  const std::string tmp = target.native() + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kFourKiB.data(), kFourKiB.size()) != 4096 || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
  }
}
BENCHMARK(BM_HandWrittenOpenWriteFsyncRename4KiB)->UseRealTime();

// The same, with the folder flushed after the rename as the private writer
// does, so that the rename itself survives a power cut.
void BM_HandWrittenWithFolderFsync4KiB(benchmark::State& state) {
  BenchDir dir;
  const fs::path target = dir.path / "hub-noise.key";
  const std::string tmp = target.native() + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kFourKiB.data(), kFourKiB.size()) != 4096 || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    const int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}
BENCHMARK(BM_HandWrittenWithFolderFsync4KiB)->UseRealTime();

// Times each call and reports the median and 99th percentile in ns.
template <class Log>
void time_calls(benchmark::State& state, Log&& log) {
  std::vector<std::int64_t> ns;
  ns.reserve(1 << 20);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    log(n++);
    const auto end = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back((end - start).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  }
}

void BM_LogLineOurFileQueue(benchmark::State& state) {
  BenchDir dir;
  auto daily = std::make_shared<logging::DailyFileSink>(dir.path, "ours");
  auto queue = std::make_shared<logging::FileQueueSink>(daily, logging::kFileQueueLines);
  spdlog::logger logger("ombrel_runner::session", queue);
  logger.set_level(spdlog::level::trace);
  time_calls(state, [&](std::uint64_t i) { logger.info("session output queued bytes={} view={}", i, 3); });
  queue->close();
  state.counters["dropped"] = static_cast<double>(queue->dropped());
}
BENCHMARK(BM_LogLineOurFileQueue)->Iterations(1'000'000);

void BM_LogLineSpdlogAsyncLogger(benchmark::State& state) {
  BenchDir dir;
  auto daily = std::make_shared<logging::DailyFileSink>(dir.path, "spdlog");
  auto pool = std::make_shared<spdlog::details::thread_pool>(logging::kFileQueueLines, 1);
  auto logger = std::make_shared<spdlog::async_logger>("ombrel_runner::session", daily, pool,
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::trace);
  time_calls(state, [&](std::uint64_t i) { logger->info("session output queued bytes={} view={}", i, 3); });
  logger.reset();
  state.counters["dropped"] = static_cast<double>(pool->overrun_counter());
}
BENCHMARK(BM_LogLineSpdlogAsyncLogger)->Iterations(1'000'000);

}  // namespace
