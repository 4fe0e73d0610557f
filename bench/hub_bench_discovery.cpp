// The hub's mDNS advertisement against an avahi-daemon publishing the same
// service type, seen by one browser on the far end of a veth pair.
//
// Everything runs in a child process (this program again, told so by the
// environment) inside network and mount namespaces of its own: never the
// machine's network. The child sets up v0 (10.9.9.1) and v1 (10.9.9.2),
// starts a system bus (tmpfs on /run) and a browser socket on v1 that asks
// for "_ombrel._tcp.local." PTR records every 100 ms and watches every
// answer; after the hub's rounds it starts an avahi-daemon on v0 for the
// reference's (two responders on one interface of one host do not hear
// each other well). It measures, for each of 5 fresh names:
//   - `advertise` on v0 to the browser's first answer naming the service,
//     beside `avahi-publish -s` through the daemon on v0 to the same browser;
//   - the time from one more PTR query to its answer, for both responders.
// The parent reports the child's times (manual time), one figure a run.
// Needs root (namespaces), iproute2, dbus-daemon, avahi-daemon and
// avahi-utils; without them the benchmarks say so and skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/discovery.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kChildVar = "OMBREL_BENCH_MDNS_CHILD";
constexpr int kRounds = 5;

// ---- the child ----------------------------------------------------------------------

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string fail(const std::string& why) { return "error " + why + "\n"; }

// A PTR question for the service type, as a browser asks it.
std::string ptr_query() {
  std::string q(12, '\0');
  q[5] = 1;  // one question
  for (const std::string label : {"_ombrel", "_tcp", "local"}) {
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q += std::string("\0\0\x0c\0\x01", 5);  // end of name, PTR, IN
  return q;
}

struct Browser {
  int fd = -1;
  sockaddr_in group{};

  bool open() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, "10.9.9.2", &m.imr_interface);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr = m.imr_multiaddr;
    return true;
  }

  void ask() {
    const auto q = ptr_query();
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  void drain() {
    char buf[9000];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  // Seconds from `since` to the first answer that names the instance;
  // asks every 100 ms when `asking`, else once.
  std::optional<double> first_answer(const std::string& instance, Clock::time_point since, bool asking) {
    const std::string label = std::string(1, static_cast<char>(instance.size())) + instance;
    const auto deadline = since + 10s;
    auto next_ask = Clock::now();
    bool asked = false;
    char buf[9000];
    while (Clock::now() < deadline) {
      if ((asking || !asked) && Clock::now() >= next_ask) {
        ask();
        asked = true;
        next_ask = Clock::now() + 100ms;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 12 || (static_cast<unsigned char>(buf[2]) & 0x80) == 0) continue;  // a question
      if (std::string_view(buf, static_cast<std::size_t>(n)).find(label) == std::string_view::npos) continue;
      return std::chrono::duration<double>(Clock::now() - since).count();
    }
    return std::nullopt;
  }
};

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string run_child() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("no network or mount namespace here (not root?)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("no private mounts");
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return fail("cannot mount tmpfs on /run");
  ::mkdir("/run/dbus", 0755);
  ::mkdir("/run/avahi-daemon", 0755);
  if (!sh("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.9.1/24 dev v0 && "
          "ip addr add 10.9.9.2/24 dev v1 && ip link set v0 multicast on up && ip link set v1 multicast on up && "
          // Both ends are this host's addresses: let each end take what the
          // other sends over the wire.
          "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.v0.rp_filter=0 net.ipv4.conf.v1.rp_filter=0 "
          "net.ipv4.conf.v0.accept_local=1 net.ipv4.conf.v1.accept_local=1"))
    return fail("cannot set up the veth pair");
  std::ofstream("/run/avahi-bench.conf")
      << "[server]\nallow-interfaces=v0\nuse-ipv6=no\n[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  if (!sh("dbus-daemon --system --fork --print-pid >/run/dbus.pid 2>/dev/null")) return fail("cannot start dbus-daemon");
  // The bus and the daemon end with this child, whatever it found.
  struct Stop {
    ~Stop() { sh("avahi-daemon -k >/dev/null 2>&1; kill $(cat /run/dbus.pid)"); }
  } stop_daemons;

  Browser browser;
  if (!browser.open()) return fail("cannot open the browser socket");

  std::ostringstream out;
  auto measure = [&](const char* kind, const std::string& instance, auto start, auto stop) -> bool {
    browser.drain();
    const auto t0 = Clock::now();
    start();
    const auto first = browser.first_answer(instance, t0, true);
    std::optional<double> answer;
    if (first) {
      std::this_thread::sleep_for(3500ms);  // past the announcements (at 1 s and 2 s)
      browser.drain();
      answer = browser.first_answer(instance, Clock::now(), false);
    }
    stop();
    std::this_thread::sleep_for(300ms);  // the goodbye goes out
    if (!first || !answer) {
      std::fprintf(stderr, "%s: first %s, answer %s\n", instance.c_str(), first ? "seen" : "none", answer ? "seen" : "none");
      return false;
    }
    out << kind << "_first " << *first << "\n" << kind << "_answer " << *answer << "\n";
    return true;
  };
  // The hub's rounds first, then the daemon's: with the daemon on the same
  // interface the embedded responder is not heard (two stacks on one host).
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "Bench hub " + std::to_string(i);
    std::optional<ombrel_discovery::Advertisement> ad;
    std::string refused;
    const bool ok = measure(
        "hub", name,
        [&] {
          auto a = ombrel_discovery::advertise(name, 7777, 7778, std::nullopt, {.interfaces = {"v0"}});
          if (a)
            ad.emplace(std::move(*a));
          else
            refused = ": " + a.error();
        },
        [&] { ad.reset(); });
    if (!ok) return out.str() + fail("the hub's advertisement was not seen" + refused);
  }
  if (!sh("avahi-daemon --no-drop-root --no-chroot --no-rlimits -D -f /run/avahi-bench.conf >/dev/null 2>&1"))
    return out.str() + fail("cannot start avahi-daemon");
  // The daemon's own host name probe (3 × 250 ms) ends before its first run.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < kRounds; ++i) {
    const std::string ref = "Ref hub " + std::to_string(i);
    pid_t publisher = -1;
    const bool ref_ok = measure(
        "ref", ref,
        [&] { publisher = spawn({"avahi-publish", "-s", ref, "_ombrel._tcp", "7777", "id=" + ref, "edge=7777", "v=1"}); },
        [&] {
          if (publisher > 0) {
            ::kill(publisher, SIGTERM);
            ::waitpid(publisher, nullptr, 0);
          }
        });
    if (!ref_ok) return out.str() + fail("avahi-publish's service was not seen");
  }
  return out.str();
}

[[maybe_unused]] const int kChildRuns = [] {
  if (std::getenv(kChildVar) == nullptr) return 0;
  const std::string out = run_child();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

// ---- the parent ---------------------------------------------------------------------

struct Figures {
  std::map<std::string, std::vector<double>> times;
  std::string error;
};

const Figures& figures() {
  static const Figures f = [] {
    Figures r;
    const std::string command = std::string(kChildVar) + "=1 /proc/" + std::to_string(::getpid()) + "/exe";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
      r.error = "cannot start the child";
      return r;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::istringstream in(line);
      std::string key;
      in >> key;
      if (key == "error") {
        std::getline(in, r.error);
      } else {
        double v = 0;
        in >> v;
        r.times[key].push_back(v);
      }
    }
    ::pclose(p);
    if (r.error.empty() && r.times.size() != 4) r.error = "the child gave no figures";
    return r;
  }();
  return f;
}

void report(benchmark::State& state, const std::string& key) {
  const auto& f = figures();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto& times = f.times.at(key);
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++ % times.size()]);
}

void BM_Discovery_AdvertiseToFirstAnswer(benchmark::State& state) { report(state, "hub_first"); }
void BM_DiscoveryReference_AvahiPublishToFirstAnswer(benchmark::State& state) { report(state, "ref_first"); }
void BM_Discovery_AnswerToAQuery(benchmark::State& state) { report(state, "hub_answer"); }
void BM_DiscoveryReference_DaemonAnswerToAQuery(benchmark::State& state) { report(state, "ref_answer"); }

}  // namespace

BENCHMARK(BM_Discovery_AdvertiseToFirstAnswer)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryReference_AvahiPublishToFirstAnswer)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Discovery_AnswerToAQuery)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryReference_DaemonAnswerToAQuery)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
