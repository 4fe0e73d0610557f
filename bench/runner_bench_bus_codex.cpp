// Delivery to Codex sessions, each beside its reference in the same run:
//   - a delivery through `codex queue` whose program exits at once (a link
//     to /bin/true named codex) beside posix_spawn + waitpid of /bin/true
//     with the same four arguments (target <= 1.5x);
//   - the too-long count with its bisection for a batch launch on an 8 KiB
//     text (target <= 1 ms);
//   - an idle pass of the tick over 64 mailboxes (target <= 2 ms).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/codex.hpp"
#include "runner/bus/launcher.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner_bench_support.hpp"

extern char** environ;

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;

template <class T>
T wait(asio::awaitable<T> a) {
  return asio::co_spawn(io(), std::move(a), asio::use_future).get();
}

// A bus with nothing in it, for the delivery itself, and the facts of a
// pinned Codex session whose program is /bin/true.
struct CodexStand {
  fs::path dir = scratch_dir("bus-codex");
  std::shared_ptr<bus::Bus> bus;
  bus::SessionFacts facts;
  CodexStand() {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "codex");
    fs::create_symlink("/bin/true", dir / "bin" / "codex");
    bus::BusStart o;
    o.codex_home = dir / "codex";
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
    bus = bus::Bus::start(io().get_executor(), std::move(o));
    facts.program = (dir / "bin" / "codex").string();
    facts.cwd = (dir / "work").string();
    facts.thread = "0197c0de-0000-7000-8000-000000000001";
    facts.codex = true;
  }
};

CodexStand& codex_stand() {
  static CodexStand* s = new CodexStand;
  return *s;
}

void BM_CodexDelivery(benchmark::State& state) {
  auto& s = codex_stand();
  const auto sender = s.bus->codex_sender(bus::Sender::host());
  for (auto _ : state) {
    auto r = wait(s.bus->queue_to_codex(s.facts, "hello", sender, "m-1"));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CodexDelivery)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reference: /bin/true started with the same four arguments (the text
// the delivery builds) and waited for.
void BM_SpawnTrueFloor(benchmark::State& state) {
  auto& s = codex_stand();
  const std::string line = bus::deliver::codex_text("Ombrel Vask | from host (the user) | id m-1", std::nullopt,
                                                    std::nullopt, "hello");
  std::vector<std::string> args = bus::deliver::codex_queue_args(*s.facts.thread, line);
  args.insert(args.begin(), "codex");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, &attr, argv.data(), environ) != 0) std::abort();
    posix_spawnattr_destroy(&attr);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnTrueFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// How many characters an 8 KiB text must lose to fit a batch launch of
// npm's shim (its budget is 8,191 UTF-16 units, so it is over).
void BM_OverBy8KiB(benchmark::State& state) {
  const bus::launcher::Launch launch =
      bus::launcher::Batch{"C:\\npm\\codex.cmd", std::string(bus::launcher::kShimTemplate) +
                                                     std::string(bus::launcher::kShimStart) +
                                                     "node_modules\\@openai\\codex\\bin\\codex.js" +
                                                     std::string(bus::launcher::kShimEnd) + "\n"};
  const std::string text(8192, 'y');
  std::uint64_t over = 0;
  for (auto _ : state) benchmark::DoNotOptimize(over = bus::deliver::too_long_count(launch, "T", text));
  state.counters["over_chars"] = static_cast<double>(over);
}
BENCHMARK(BM_OverBy8KiB)->Unit(benchmark::kMicrosecond);

// A bus over 64 Claude Code sessions (table entries without a process),
// nothing waiting: one pass of the tick.
void BM_IdlePass64(benchmark::State& state) {
  static auto* stand = [] {
    struct Stand {
      std::shared_ptr<session::Sessions> sessions = session::new_sessions();
      std::vector<session::TaskEnds> ends;
      std::shared_ptr<bus::Bus> bus;
    };
    auto* s = new Stand;
    for (int i = 0; i < 64; ++i) {
      const auto id = session::SessionId::v4();
      auto [h, e] =
          session::new_handle(id, std::make_shared<Doorbell>(io().get_executor()), session::Activity::Waiting);
      h.session_type = "claude";
      h.agent = "claude";
      h.claude_mark = true;
      h.set_agent_name("agent " + std::to_string(i));
      s->sessions->map.insert_or_assign(id, std::move(h));
      s->ends.push_back(std::move(e));
    }
    bus::BusStart o;
    o.sessions = s->sessions;
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
    o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(
        runner_settings::ConnectedSet{"claude", "codex"});
    s->bus = bus::Bus::start(io().get_executor(), std::move(o));
    wait(s->bus->pass());
    return s;
  }();
  std::size_t boxes = 0;
  {
    auto r = stand->bus->registry();
    boxes = r->mailboxes.size();
  }
  if (boxes != 64) {
    state.SkipWithError("the bus did not make 64 mailboxes");
    return;
  }
  for (auto _ : state) wait(stand->bus->pass());
}
BENCHMARK(BM_IdlePass64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel_runner::bench
