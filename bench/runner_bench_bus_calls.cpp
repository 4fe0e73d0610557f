// Bus calls from sessions, each beside its floor in the same run:
//   - a version-3 "list" call through the real endpoint socket, from a
//     process that is the session's own (so the caller check reads the
//     machine's whole process table), beside a bare connect, line echo and
//     close on a Unix socket served by this process (target p99 <= 5 ms and
//     <= 3x; the counter "procs" says how many processes were running);
//   - under_session up a chain 63 generations deep (target <= 1 ms).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
#include "platform/proc_start.hpp"
#include "runner/bus/bus.hpp"
#include "runner/endpoint/bus_calls.hpp"
#include "runner/endpoint/endpoint.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/session/handle.hpp"
#include "runner_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace bus = ombrel_runner::bus;
namespace session = ombrel_runner::session;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

// One blocking round trip: connect, write the line, read one line, close.
bool round_trip(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  char buf[65536];
  std::string got;
  while (ok && got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got.find('\n') != std::string::npos;
}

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

// A bus with its endpoint, and this process as the agent of a Codex session.
struct CallStand {
  fs::path dir = fs::temp_directory_path() / ("ombrel-bench-calls-" + std::to_string(::getpid()));
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::vector<session::TaskEnds> ends;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<ombrel_runner::endpoint::Endpoint> endpoint;
  std::string socket;
  std::string line;

  CallStand() {
    fs::create_directories(dir);
    auto& io = ombrel_runner::bench::io();
    auto listener = ombrel_runner::endpoint::Listener::open(io.get_executor(), dir);
    if (!listener) std::abort();
    socket = (*listener)->path();
    bus::BusStart o;
    o.sessions = sessions;
    o.consent = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::ConnectedSet>>(
        ombrel_runner::runner_settings::ConnectedSet{"codex"});
    o.socket_path = socket;
    bus = bus::Bus::start(io.get_executor(), std::move(o));
    endpoint = ombrel_runner::endpoint::Endpoint::serve(
        *listener, ombrel_runner::endpoint::Dispatch::joined(bus, nullptr,
                                                             ombrel_runner::endpoint::call_through_handle<bus::Bus>()));
    std::vector<std::pair<std::string, std::string>> env;
    const auto hash = bus->issue_credential(env);
    const std::string value = env.back().second;
    const auto id = session::SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<ombrel_runner::Doorbell>(io.get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "codex";
    h.agent = "codex";
    h.pid = static_cast<std::uint32_t>(::getpid());
    h.proc_start_us = ombrel_platform::process_start_us(::getpid());
    h.bus_credential = hash;
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    line = R"({"v":3,"cap":")" + value.substr(value.rfind('#') + 1) + R"(","op":"list"})" + "\n";
  }
  ~CallStand() { fs::remove_all(dir); }
};

void BM_ListCallRoundTrip(benchmark::State& state) {
  CallStand s;
  Laps laps;
  for (auto _ : state) {
    laps.start();
    if (!round_trip(s.socket, s.line)) state.SkipWithError("no answer");
    laps.stop();
  }
  laps.report(state);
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
