// Shared pieces of the runner's tests: temporary folders, running a
// coroutine to its end on a real io_context, small files.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/async/blocking_pool.hpp"
#include "run_on.hpp"
#include "temp_dir.hpp"

namespace ombrel_runner::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline fs::path helper(const char* name) { return fs::path(OMBREL_SOURCE_DIR) / "tests/runner/helpers" / name; }

using ombrel_test::TempDir;

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One io_context for the whole test process. Pseudo-terminal threads keep
// their channels (and so the context's services) alive after a test's
// coroutine ends, so the context is never destroyed.
inline asio::io_context& io() {
  static auto* ctx = new asio::io_context;
  return *ctx;
}

// One blocking pool for the whole test process, kept for the same reason.
inline ombrel_config_common::async::BlockingPool& pool() {
  static auto* p = new ombrel_config_common::async::BlockingPool(2);
  return *p;
}

// Runs the coroutine on `threads` threads of the test io_context until it
// ends; fails the test when it takes longer than `limit`.
template <typename T>
T run_async(std::function<asio::awaitable<T>()> body, int threads = 1,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  return ombrel_test::run_on(test::io(), threads, body(), limit);
}

}  // namespace ombrel_runner::test
