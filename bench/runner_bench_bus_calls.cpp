// Bus calls from sessions, each beside its floor in the same run:
//   - a version-3 "list" call through the real endpoint socket, from a
//     process that is the session's own (the caller check runs in full:
//     credential, process and its start time), beside a bare connect, line
//     echo and close on a Unix socket served by this process (target p99
//     <= 5 ms and <= 3x; the counter "procs" says how many processes were
//     running: the check reads only the caller's ancestors, not all of them);
//   - under_session up a chain 63 generations deep (target <= 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connector/procs.hpp"
#include "runner/bus/bus.hpp"
#include "runner_bench_calls.hpp"
#include "runner_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace bus = ombrel_runner::bus;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
using ombrel_runner::bench::CallStand;
using ombrel_runner::bench::Laps;
using ombrel_runner::bench::round_trip;

void BM_ListCallRoundTrip(benchmark::State& state) {
  CallStand s;
  s.calls(state);
  state.counters["procs"] = static_cast<double>(ombrel_connector::procs::table().size());
}
BENCHMARK(BM_ListCallRoundTrip)->Unit(benchmark::kMicrosecond);

// The floor: an echo of one line on a Unix socket of this process.
asio::awaitable<void> echo(Local::socket socket) {
  asio::streambuf buf;
  co_await asio::async_read_until(socket, buf, '\n', asio::use_awaitable);
  co_await asio::async_write(socket, buf.data(), asio::use_awaitable);
}

asio::awaitable<void> echo_server(std::shared_ptr<Local::acceptor> acceptor) {
  for (;;) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}

void BM_EchoFloor(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("ombrel-bench-echo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "echo.sock").string();
  auto acceptor = std::make_shared<Local::acceptor>(ombrel_runner::bench::io(), Local::endpoint(path));
  asio::co_spawn(ombrel_runner::bench::io(), echo_server(acceptor), asio::detached);
  const std::string line = R"({"v":3,"cap":"0123456789abcdef0123456789abcdef","op":"list"})" "\n";
  Laps laps;
  for (auto _ : state) {
    laps.start();
    if (!round_trip(path, line)) state.SkipWithError("no echo");
    laps.stop();
  }
  laps.report(state);
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
  fs::remove_all(dir);
}
BENCHMARK(BM_EchoFloor)->Unit(benchmark::kMicrosecond);

void BM_UnderSession63Deep(benchmark::State& state) {
  std::unordered_map<std::int32_t, std::int32_t> parents;
  for (std::int32_t p = 1000; p < 1100; ++p) parents[p + 1] = p;
  const std::function<std::optional<std::uint64_t>(std::int32_t)> start_of = [](std::int32_t p) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(p));
  };
  for (auto _ : state) benchmark::DoNotOptimize(bus::under_session(parents, start_of, 1000, std::nullopt, 1063));
}
BENCHMARK(BM_UnderSession63Deep)->Unit(benchmark::kMicrosecond);

}  // namespace
