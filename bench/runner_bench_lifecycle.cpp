// The runner's lifecycle: writing and reading open-sessions.json with 200
// records (beside the same bytes written and renamed by hand, and parsed by
// nlohmann), a burst of ten change notices through the sessions snapshot
// (counter "renames" must be 1, "first_ms" about 500), and the quit of a
// runner with 50 login shells.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <poll.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/read_file.hpp"
#include "runner/launch/open_sessions.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/state/state.hpp"
#include "runner/state/quit.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/ws/requests/start.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The benchmark names spell out 200, so they have to change together with this number.
constexpr int kRecords = 200;
constexpr int kShells = 50;

// A home of its own for one benchmark, removed at its end.
struct BenchHome {
  fs::path dir = fs::temp_directory_path() / ("ombrel-bench-life-" + std::to_string(::getpid()));
  // Leftovers under the same process id are cleared first. The variables are set for the whole
  // process and stay set afterwards, so only one BenchHome may be alive at a time. HOME, SHELL and
  // the .profile give login shells a fixed prompt, and with ENV unset an interactive sh reads no
  // further start-up file.
  BenchHome() {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "claude/projects");
    std::ofstream(dir / "home/.profile") << "PS1='$ '\nexport PS1\n";
    ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ENV");
    // Made here because the reference's open and the inotify watch both need the folder to exist
    // already.
    fs::create_directories(root());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path root() const { return dir / "state/.ombrel"; }
  fs::path file() const { return root() / "open-sessions.json"; }
};

// Each call draws new ids, so two lists differ in content; a benchmark that compares or rewrites
// the same bytes has to keep one list or one text.
std::vector<restore::PersistedSession> records() {
  std::vector<restore::PersistedSession> out;
  for (int i = 0; i < kRecords; ++i) {
    restore::PersistedSession p;
    p.session_id = ombrel_config_common::Uuid::v7();
    p.session_type = i % 2 ? "claude" : "codex";
    p.agent = p.session_type;
    p.cwd = "/home/someone/projects/project-" + std::to_string(i);
    p.prior = ombrel_config_common::Uuid::v7().to_string();
    // The dash and the ï are multi-byte UTF-8, so the writer and the parser also meet text outside
    // ASCII.
    p.name = "Refactor the parser, part " + std::to_string(i) + " — naïve";
    p.params = {{"model", "large"}};
    p.compact_at = 80;
    p.last_ts = 1'765'000'000'000 + i;
    // Reads session_type and prior, so it has to come after both are set.
    p.launch = {"0.8.7", "/usr/local/bin/" + p.session_type, {"--resume", p.prior}, "0123456789abcdef", false};
    out.push_back(std::move(p));
  }
  return out;
}

void BM_Lifecycle_Save200(benchmark::State& state) {
  BenchHome home;
  const auto list = records();
  for (auto _ : state) restore::save(list);
  // file_size throws when the file is absent, so this also shows that save wrote to the path that
  // file() names. It must run before home is destroyed.
  state.counters["bytes"] = static_cast<double>(fs::file_size(home.file()));
}
BENCHMARK(BM_Lifecycle_Save200)->Unit(benchmark::kMillisecond);

// What the save costs without the file: the text of 200 records.
void BM_Lifecycle_Text200(benchmark::State& state) {
  const auto list = records();
  for (auto _ : state) benchmark::DoNotOptimize(restore::file_text(list));
}
BENCHMARK(BM_Lifecycle_Text200)->Unit(benchmark::kMillisecond);

// The references: the same bytes written to a temporary sibling and renamed,
// plainly, and flushed to the disk as the private writer does (the file,
// then its folder).
void BM_Lifecycle_Save200Reference(benchmark::State& state) {
  BenchHome home;
  const std::string text = restore::file_text(records());
  // A sibling in the same folder keeps the rename within one file system, where it replaces the
  // old file in a single step.
  const auto tmp = home.root() / "open-sessions.json.tmp";
  const bool flushed = state.range(0) != 0;
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, since the reference must put down the whole text.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    // Flushed before the rename, so that the final name does not reach the disk ahead of the
    // contents.
    if (flushed) ::fsync(fd);
    ::close(fd);
    fs::rename(tmp, home.file());
    if (flushed) {
      // The rename is a change to the folder, so making it durable takes an fsync of the folder
      // itself.
      const int dir = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }
  }
}
BENCHMARK(BM_Lifecycle_Save200Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Lifecycle_Load200(benchmark::State& state) {
  BenchHome home;
  restore::save(records());
  for (auto _ : state) {
    auto loaded = restore::load();
    // Guards against timing a load that gave up early and returned fewer records.
    if (loaded.size() != kRecords) state.SkipWithError("the records did not read back");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_Lifecycle_Load200)->Unit(benchmark::kMillisecond);

// The reference: reading the file and parsing it into a tree.
void BM_Lifecycle_Load200Reference(benchmark::State& state) {
  BenchHome home;
  restore::save(records());
  for (auto _ : state) {
    auto text = ombrel_config_common::read_file(home.file());
    auto tree = nlohmann::json::parse(*text);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_Lifecycle_Load200Reference)->Unit(benchmark::kMillisecond);

// Takes the sender by value and so holds it until the coroutine ends, about 100 ms after the
// start: ten sends, each followed by a 10 ms wait. as_tuple returns a timer error as a value
// instead of throwing it.
asio::awaitable<void> burst(state::Changes tx) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 10; ++i) {
    tx.send(0);
    t.expires_after(10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ten notices 10 ms apart: one rename of the file, about 500 ms after the
// first notice.
void BM_Lifecycle_SnapshotBurst(benchmark::State& state) {
  BenchHome home;
  int renames = 0;
  double first_ms = 0;
  for (auto _ : state) {
    // The watch is in place before the snapshot starts, so no rename is missed. IN_MOVED_TO
    // reports only names moved into the folder, not writes to a temporary file. IN_NONBLOCK lets
    // the read loop below end when no events remain.
    const int fd = ::inotify_init1(IN_NONBLOCK);
    ::inotify_add_watch(fd, home.root().c_str(), IN_MOVED_TO);
    auto sessions = session::new_sessions();
    auto restorable = std::make_shared<state::RestorableList>();
    auto tx = ombrel_runner::session::new_changes();
    // Subscribed before tx is moved into the burst, and so before the first notice is sent.
    auto rx = tx.subscribe();
    const auto start = std::chrono::steady_clock::now();
    auto sending = asio::co_spawn(io(), burst(std::move(tx)), asio::use_future);
    auto task = asio::co_spawn(
        io(), state::sessions_snapshot(home.dir / "claude", std::move(rx), sessions, restorable), asio::use_future);
    // This thread blocks here and in the get calls, so io() has to be run by another thread. If
    // nothing is renamed, the poll gives up after 5 seconds and first_ms comes out near 5000.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Both coroutines finish before the events are counted, so a second rename after the first
    // would show up in the counter.
    sending.get();
    task.get();  // the closed channel ends it
    // Aligned because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buf[4096];
    renames = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* q = buf; q < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(q);
        if (e->len > 0 && std::string_view(e->name) == "open-sessions.json") ++renames;
        // Events vary in length: a fixed header, then len bytes of name padded with zeros. With a
        // header of 16 and a len of 32, q moves on by 48.
        q += sizeof(inotify_event) + e->len;
      }
    }
    ::close(fd);
  }
  state.counters["renames"] = renames;
  state.counters["first_ms"] = first_ms;
}
BENCHMARK(BM_Lifecycle_SnapshotBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A runner of this edition with 50 login shells, quit: saved, gated, the
// shells stopped and waited for.
void BM_Lifecycle_QuitFiftyShells(benchmark::State& state) {
  // Comes before the runner is built, so that the runner and its shells see the temporary home.
  BenchHome home;
  for (auto _ : state) {
    state.PauseTiming();
    auto built = asio::co_spawn(io(), state::RunnerState::build(cli::Resolved::for_ardu()), asio::use_future);
    state::RunnerState runner = built.get();
    auto spawned = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<bool> {
          // A copy of the list, which stays the same across the co_awaits below.
          const auto types = *runner.session_types->load();
          // The shells start one after another, and the first failure at any of the three steps
          // ends the set-up with false.
          for (int i = 0; i < kShells; ++i) {
            auto launch = spawn_resolve::resolve_spawn(types, "shell", (home.dir / "home").string(), std::nullopt, "");
            if (!launch) co_return false;
            auto started = co_await ws::conn::spawn_on_bus(std::move(launch->launch), "shell", {}, runner);
            if (!started) co_return false;
            auto finished = co_await ws::conn::finish_start(runner, std::move(*started));
            if (!finished) co_return false;
          }
          co_return true;
        },
        asio::use_future);
    if (!spawned.get()) {
      state.SkipWithError("the shells did not start");
      break;
    }
    state.ResumeTiming();
    // Waiting on the future puts the whole quit inside the timed part; building the runner and
    // starting the shells are not.
    asio::co_spawn(io(), state::quit_runner(runner), asio::use_future).get();
    state.PauseTiming();
    std::size_t running = 0;
    // Counts the sessions still in the map whose ended flag is not set, so 0 means that no listed
    // shell was left running.
    for (const auto& [id, h] : runner.sessions->map) running += h.cells->ended.load() ? 0 : 1;
    state.counters["left_running"] = static_cast<double>(running);
    // Pairs with the pause above. The runner is destroyed after this line, so its teardown falls
    // within the timed part.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Lifecycle_QuitFiftyShells)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ombrel_runner::bench
