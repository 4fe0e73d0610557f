// Providers, each beside its reference in the same run:
//   - a program hand-off through fake_provider (it reads the line and exits
//     0) beside spawning /bin/cat fed the same line (target <= 1.5x);
//   - a connected provider's round trip (mail line out over a socket pair,
//     the peer answers with the message id, the runner side settles the
//     hand-off) beside a bare line echo on the same kind of socket pair
//     (target p99 <= 2 ms and <= 5x);
//   - the credential check with the digests differing at the first or the
//     last character (target: the same time within 5 %).
#include <sys/socket.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/connected.hpp"
#include "runner_bench_support.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace bus = ombrel_runner::bus;
namespace fs = std::filesystem;

std::string fake_provider() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "fake_provider").string();
}

std::shared_ptr<bus::Bus> make_bus(std::vector<bus::ProviderProgram> programs) {
  bus::BusStart o;
  o.settings = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::BusRules>>(
      ombrel_runner::runner_settings::BusRules{});
  o.provider_programs = std::move(programs);
  return bus::Bus::start(ombrel_runner::bench::io().get_executor(), std::move(o));
}

template <class T>
T wait(asio::awaitable<T> a) {
  return asio::co_spawn(ombrel_runner::bench::io(), std::move(a), asio::use_future).get();
}

const std::string kLine =
    R"({"v":1,"msg_id":"m-1","at_ms":1,"from":{"id":"host","name":"h","kind":"host"},"text":"hello"})"
    "\n";

void BM_ProgramHandoff(benchmark::State& state) {
  auto b = make_bus({bus::ProviderProgram{"alpha", fake_provider(), {"-", "ok"}, "d", {}, {}}});
  for (auto _ : state) {
    auto out = wait(b->to_provider("pv-alpha", ombrel_proto::Sender::host(), "hello", "m-1", std::nullopt));
    if (out) state.SkipWithError(out->c_str());
  }
}
BENCHMARK(BM_ProgramHandoff)->UseRealTime();

// The reference: /bin/cat fed the same line, output to /dev/null.
void BM_CatFedTheLine(benchmark::State& state) {
  for (auto _ : state) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/cat", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (::write(in[1], kLine.data(), kLine.size()) < 0) std::abort();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_CatFedTheLine)->UseRealTime();

// Reads one line from a blocking socket.
std::string read_line(int fd) {
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got.push_back(c);
  return got;
}

void BM_ConnectedRoundTrip(benchmark::State& state) {
  auto b = make_bus({});
  const auto credential = b->host_provider_add("alpha", "d", 3600);
  if (!credential) std::abort();
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // The provider: answers every mail line with its id.
  std::thread peer([fd = sv[1]] {
    for (;;) {
      const std::string line = read_line(fd);
      if (line.empty()) return;
      const auto at = line.find("\"id\":\"");
      if (at == std::string::npos) continue;
      const auto end = line.find('"', at + 6);
      const std::string reply = line.substr(at + 6, end - at - 6) + "\n";
      if (::write(fd, reply.data(), reply.size()) < 0) return;
    }
  });
  // The runner's side of the link: each id read settles its hand-off.
  std::thread reader([fd = sv[0], b] {
    for (;;) {
      const std::string id = read_line(fd);
      if (id.empty()) return;
      b->provider_mail_done("pv-alpha", 1, id, true);
    }
  });
  bus::ProviderConn conn{[fd = sv[0]](std::string line) {
                           return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                         },
                         [] {}, 1};
  if (!b->provider_take("alpha", *credential, conn)) std::abort();
  int n = 0;
  for (auto _ : state) {
    auto out = wait(b->to_provider("pv-alpha", ombrel_proto::Sender::host(), "hello", "m-" + std::to_string(++n),
                                   std::nullopt));
    if (out) state.SkipWithError(out->c_str());
  }
  ::shutdown(sv[0], SHUT_RDWR);
  ::shutdown(sv[1], SHUT_RDWR);
  peer.join();
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_ConnectedRoundTrip)->UseRealTime()->ComputeStatistics("p99", [](const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
})->Repetitions(20);

// The reference: a bare line echo on a socket pair.
void BM_BareLineEcho(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread peer([fd = sv[1]] {
    for (;;) {
      std::string line = read_line(fd);
      if (line.empty()) return;
      line.push_back('\n');
      if (::write(fd, line.data(), line.size()) < 0) return;
    }
  });
  for (auto _ : state) {
    if (::write(sv[0], kLine.data(), kLine.size()) < 0) std::abort();
    benchmark::DoNotOptimize(read_line(sv[0]));
  }
  ::shutdown(sv[0], SHUT_RDWR);
  ::shutdown(sv[1], SHUT_RDWR);
  peer.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BareLineEcho)->UseRealTime()->ComputeStatistics("p99", [](const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
})->Repetitions(20);

// The credential check, the way `opens` makes it: the presented credential
// hashed and compared with a stored digest that differs from its digest at
// the first (0) or the last (1) hexadecimal digit.
void BM_OpensDiffersAt(benchmark::State& state) {
  const std::string credential = ombrel_runner::bus::connected::new_credential();
  std::string stored = ombrel_runner::bus::connected::credential_hash(credential);
  char& digit = state.range(0) == 0 ? stored.front() : stored.back();
  digit = digit == '0' ? '1' : '0';
  for (auto _ : state)
    benchmark::DoNotOptimize(ombrel_runner::bus::connected::credential_matches(credential, stored));
}
BENCHMARK(BM_OpensDiffersAt)->Arg(0)->Arg(1);

}  // namespace
