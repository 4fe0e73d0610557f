// The local endpoint under one-shot calls, beside its floor in the same run
// (BM_EchoFloor: a bare connect, line echo and close on a Unix socket of
// this process):
//   - a version-3 "list" call from a session's own process, one after
//     another: the round trip (target <= 2.5x the floor) and the calls a
//     second (target >= 5,000);
//   - the same with 1,000 connections open that have not said a word
//     (target: less than 10 % over the round trip without them).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "runner_bench_calls.hpp"

namespace {

using ombrel_runner::bench::CallStand;

// Connections to `path` that stay silent until they are closed; the
// descriptor limit is raised to hold both of their ends.
struct Silent {
  std::vector<int> fds;
  Silent(const std::string& path, int n) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4 * static_cast<rlim_t>(n) + 256));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      fds.push_back(fd);
    }
  }
  ~Silent() {
    for (int fd : fds) ::close(fd);
  }
};

void BM_EndpointListCall(benchmark::State& state) {
  CallStand s;
  // Opened before the first call: the endpoint serves them all (each waits
  // for its first line) while the calls go on.
  Silent silent(s.socket, static_cast<int>(state.range(0)));
  s.calls(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EndpointListCall)->ArgName("silent")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
