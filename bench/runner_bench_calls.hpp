// The version-3 bus call benchmarks' stand: a bus with its endpoint and
// this process as the agent of a Codex session, one blocking round trip of
// a line.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/proc_start.hpp"
#include "runner/bus/bus.hpp"
#include "runner/endpoint/bus_calls.hpp"
#include "runner/endpoint/endpoint.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/session/handle.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {

// One blocking round trip: connect, write the line, read one line, close.
inline bool round_trip(const std::string& path, const std::string& line) {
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

  // The state's iterations as calls one after another, each lap timed.
  // The CPU column counts this thread alone, the client; "cpu_us" is the
  // whole process's CPU time a call, the endpoint and the bus with it, so a
  // round trip much longer than it is waiting, one about as long is work.
  void calls(benchmark::State& state) const {
    Laps laps;
    const double cpu_at = cpu_seconds_self();
    for (auto _ : state) {
      laps.start();
      if (!round_trip(socket, line)) state.SkipWithError("no answer");
      laps.stop();
    }
    laps.report(state);
    if (state.iterations() > 0)
      state.counters["cpu_us"] = (cpu_seconds_self() - cpu_at) * 1e6 / static_cast<double>(state.iterations());
  }
};

}  // namespace ombrel_runner::bench
