// Attaching a view: the attach command to its answer (a snapshot of a
// 200x50 screen with 1,000 lines of the log workload behind it), p50 and
// p99, beside `tmux capture-pane -p -e -S -1000` of the same content.
#include <algorithm>
#include <fstream>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "runner/session/start.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times two ways of fetching the same screen and history. A shell session started once on the
// shared io() context prints the history file, and each attach run then adds a view, times the
// answer and detaches. The tmux run prints the same file in a server of its own and times one
// client command per iteration. Both give their times in seconds to the benchmark library and in
// milliseconds to add_percentiles. The session must have finished printing before the first
// attach, which printed() ensures by blocking.
constexpr int kLines = 1000;

ombrel_config_common::async::BlockingPool& pool() {
  // Allocated once and not deleted, so no destructor runs at exit while the kept session might
  // still use the pool.
  static auto* p = new ombrel_config_common::async::BlockingPool(2);
  return *p;
}

// The first 1,000 lines of the log workload, in a file of their own.
fs::path history_file() {
  const auto path = fs::temp_directory_path() / "ombrel-bench-workloads" / "log-1000-lines";
  if (!fs::exists(path)) {
    std::ifstream in(workload(1), std::ios::binary);
    std::ofstream out(path.string() + ".tmp", std::ios::binary);
    std::string line;
    for (int i = 0; i < kLines && std::getline(in, line); ++i) out << line << '\n';
    out.close();
    // The rename comes last, so a file under the final name is complete; a run cut short leaves
    // only the .tmp file, and the next run writes it again.
    fs::rename(path.string() + ".tmp", path);
  }
  return path;
}

void add_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // The rank is cut down to a whole index and kept within the vector: 500 samples give index 250
  // for p50 and 495 for p99.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// A session that printed the history at 200x50, kept for every run.
struct Printed {
  // Empty when the start or the owner's attach failed; BM_Attach checks it before use.
  std::optional<session::SessionHandle> handle;
  ws::conn::ViewQueueReceiver keeper;  // the size owner's queue, drained by nobody
};

Printed& printed() {
  static Printed* p = [] {
    auto* made = new Printed;
    const auto file = history_file();
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<bool> {
          session::SessionLaunch launch;
          launch.program = "sh";
          // The first read holds the output back until the view has claimed its size; the last one
          // keeps the shell alive after printing, so that there is still a session to attach to.
          launch.args = {"-c", "stty raw -echo; read go; cat '" + file.string() + "'; read end"};
          auto started = co_await session::spawn_session_under(ombrel_config_common::Uuid::v4(), launch,
                                                               session::new_changes(), session::new_events(),
                                                               session::StartOptions{}, pool());
          if (!started) co_return false;
          made->handle = std::move(*started);
          auto [tx, rx] = ws::conn::make_view_queue();
          session::cmd::Attach a;
          a.label = "owner";
          a.queue = std::move(tx);
          a.size = {200, 50};
          auto answer = co_await made->handle->attach(std::move(a));
          if (!answer) co_return false;
          made->keeper = std::move(rx);
          co_await made->handle->claim_size(answer->view_id);
          // Sent only after claim_size, so the lines are printed into a screen of the claimed
          // size.
          co_await made->handle->input("go\n");
          // Until everything was printed: the owner's queue goes quiet.
          asio::steady_timer t(co_await asio::this_coro::executor);
          // Ends after 25 empty checks in a row, 20 ms apart, so about half a second of silence; a
          // single received item starts the count again.
          for (int quiet = 0; quiet < 25;) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
            bool any = false;
            while (made->keeper.try_receive()) any = true;
            quiet = any ? 0 : quiet + 1;
          }
          co_return true;
        },
        asio::use_future);
    // get() waits for the coroutine, which uses this frame's variables by reference. The reset
    // also covers an attach that failed after the handle was stored.
    if (!f.get()) made->handle.reset();
    return made;
  }();
  return *p;
}

void BM_Attach(benchmark::State& state) {
  auto& session = printed();
  if (!session.handle) {
    state.SkipWithError("the session did not start");
    return;
  }
  std::vector<double> ms;
  std::size_t snapshot_max = 0;
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<std::pair<double, std::size_t>> {
          auto [tx, rx] = ws::conn::make_view_queue();
          session::cmd::Attach a;
          a.label = "bench";
          a.queue = std::move(tx);
          a.size = {200, 50};
          // The clock is read inside the coroutine, so starting it on io() and waking the waiting
          // thread stay out of the time.
          const auto start = Clock::now();
          auto answer = co_await session.handle->attach(std::move(a));
          const double took = std::chrono::duration<double>(Clock::now() - start).count();
          if (!answer) co_return std::pair{-1.0, std::size_t{0}};
          // Detaching is untimed, and it is awaited so that views do not pile up from one
          // iteration to the next.
          co_await session.handle->detach(answer->view_id);
          co_return std::pair{took, answer->snapshot.size()};
        },
        asio::use_future);
    const auto [took, bytes] = f.get();
    if (took < 0) {
      state.SkipWithError("attach failed");
      return;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
    snapshot_max = std::max(snapshot_max, bytes);
  }
  add_percentiles(state, std::move(ms));
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_max);
}
BENCHMARK(BM_Attach)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: a tmux server holding the same 1,000 lines in a 200x50
// window; each run is one `capture-pane` client, as hyperfine would time it.
void BM_TmuxCapturePane(benchmark::State& state) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const auto file = history_file();
  const std::string sock = "ombrel-bench-attach-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null";
  // The first session only brings the server up, so that history-limit is set before the measured
  // window is created; tmux applies the limit to new windows only. The final wait-for blocks until
  // the shell has printed the whole file.
  const std::string start = tmux + " new-session -d -s z 'sleep 100000' \\; set -g history-limit 2000 && " + tmux +
                            " new-session -d -s b -x 200 -y 50 \"stty raw -echo; cat '" + file.string() +
                            "'; tmux -L " + sock + " wait-for -S done; sleep 100000\" && " + tmux + " wait-for done";
  if (std::system(start.c_str()) != 0) {
    state.SkipWithError("tmux did not start");
    return;
  }
  const std::string capture = tmux + " capture-pane -p -e -S -1000 -t b > /dev/null";
  std::vector<double> ms;
  for (auto _ : state) {
    const double s = time_command(capture);
    if (s < 0) {
      state.SkipWithError("capture-pane failed");
      // Leaves the loop without returning, so the server is still killed below.
      break;
    }
    state.SetIterationTime(s);
    ms.push_back(s * 1e3);
  }
  std::system((tmux + " kill-server >/dev/null 2>&1").c_str());
  add_percentiles(state, std::move(ms));
}
BENCHMARK(BM_TmuxCapturePane)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
