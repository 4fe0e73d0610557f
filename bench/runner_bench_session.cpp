// The headline benchmark: bytes of program output per second along
// pty → session task → screen copy → published frames, with 1 and 4 "cli"
// views of 200x50 draining their queues, beside tmux on the same workload;
// and the memory a session costs, idle and after 400 KB of log output.
#include <fstream>
#include <set>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

// Built on the first call and never deleted, so no destructor runs at process exit. Both session
// benchmarks start their sessions with this one pool.
ombrel_config_common::async::BlockingPool& pool() {
  static auto* p = new ombrel_config_common::async::BlockingPool(4);
  return *p;
}

// What one view received. `bytes` leaves out frame headers, and `gaps` counts the breaks in the
// numbering, not the frames missing in them: 5 followed by 9 adds one.
struct Drained {
  std::uint64_t bytes = 0;
  std::uint64_t gaps = 0;
};

// Takes a view's messages until the session is dead and the output the
// program wrote has come (or, after a gap, until the queue stays quiet).
asio::awaitable<Drained> drain(ws::conn::ViewQueueReceiver rx, std::uint64_t expect) {
  Drained d;
  // Zero means no frame has been seen yet, so the first frame is never counted as a gap, whatever
  // number it carries.
  std::uint64_t last = 0;
  bool dead = false;
  asio::steady_timer quiet(co_await asio::this_coro::executor);
  while (true) {
    auto m = rx.try_receive();
    if (!m) {
      // Being dead is not enough to stop, because output may still be on its way. After a gap the
      // byte total may never reach `expect`, so one gap also allows the end.
      if (dead && (d.bytes >= expect || d.gaps > 0)) {
        quiet.expires_after(20ms);
        co_await quiet.async_wait(asio::use_awaitable);
        // One last look after the quiet wait. A message found here goes through the normal
        // handling below, and the test for the end then starts over.
        if (!(m = rx.try_receive())) co_return d;
      } else {
        m = co_await rx.receive();
        // An empty result from the waiting receive ends the drain with the totals so far, even
        // when they are short of `expect`.
        if (!m) co_return d;
      }
    }
    if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
      const auto v = m->bytes.view();
      std::uint64_t seq = 0;
      // The sequence number is eight bytes, highest first, at offsets 17 to 24; final bytes 1 and
      // 2 after six zeros give 258. Without the cast, a byte of 0x80 or more could be
      // sign-extended and overwrite the higher bits.
      for (int k = 0; k < 8; ++k) seq = (seq << 8) | static_cast<unsigned char>(v[17 + k]);
      if (last != 0 && seq != last + 1) ++d.gaps;
      last = seq;
      // The header ends where the sequence number does, 17 + 8 = 25, so a frame of 1025 bytes adds
      // 1000.
      d.bytes += v.size() - 25;
    } else if (m->bytes.view().find("\"state\":\"dead\"") != std::string_view::npos) {
      dead = true;
    }
  }
}

void BM_SessionThroughput(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const int view_count = static_cast<int>(state.range(1));
  const auto file = workload(index);
  const auto size = fs::file_size(file);
  // The coroutine overwrites these three in each iteration, so the counters below describe the
  // last iteration, not a sum or a mean.
  double cpu = 0;
  std::uint64_t gaps = 0, bytes = 0;
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<double> {
          session::SessionLaunch launch;
          launch.program = "sh";
          // Raw mode turns off output processing, so newlines are not expanded and the byte count
          // can match the file size; `-echo` keeps the typed "go" out of it. `read` holds the
          // output back until the clock runs, and `exec` lets the session end with `cat`.
          launch.args = {"-c", "stty raw -echo; read go; exec cat '" + file.string() + "'"};
          auto started = co_await session::spawn_session_under(ombrel_config_common::Uuid::v4(), launch,
                                                               session::new_changes(), session::new_events(),
                                                               session::StartOptions{}, pool());
          // A negative time is the failure signal: the caller turns it into a skipped benchmark.
          if (!started) co_return -1;
          session::SessionHandle handle = std::move(*started);
          std::vector<std::future<Drained>> drains;
          for (int v = 0; v < view_count; ++v) {
            auto [tx, rx] = ws::conn::make_view_queue();
            session::cmd::Attach a;
            a.label = "bench";
            a.queue = std::move(tx);
            a.size = {200, 50};
            auto answer = co_await handle.attach(std::move(a));
            if (!answer) co_return -1;
            // Only the first view claims the size, though each of them asks for the same 200x50.
            if (v == 0) co_await handle.claim_size(answer->view_id);
            // The drains are started before the program is told to write, so every view has a
            // reader from its first output on.
            drains.push_back(asio::co_spawn(io(), drain(std::move(rx), size), asio::use_future));
          }
          // Let the size settle before the clock starts.
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          co_await t.async_wait(asio::use_awaitable);
          const double cpu0 = cpu_seconds_self();
          const auto start = Clock::now();
          co_await handle.input("go\n");
          std::vector<Drained> got;
          for (auto& d : drains) {
            // Polls with a timer instead of blocking in `get()`, because the drains run on the
            // same `io()` and a blocked thread there could hold them up. The wall time therefore
            // moves in steps of about 1 ms, and includes a drain's closing quiet wait.
            while (d.wait_for(0s) != std::future_status::ready) {
              t.expires_after(1ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            got.push_back(d.get());
          }
          const double wall = std::chrono::duration<double>(Clock::now() - start).count();
          cpu = cpu_seconds_self() - cpu0;
          gaps = 0;
          for (auto& g : got) gaps += g.gaps;
          // Only the first view's bytes, so the figure can be compared with the file size for 1
          // view and for 4.
          bytes = got.empty() ? 0 : got[0].bytes;
          co_return wall;
        },
        asio::use_future);
    // Blocks until the coroutine has finished, which keeps the locals it captured by reference
    // alive. It needs `io()` to be run by another thread.
    const double wall = f.get();
    if (wall < 0) {
      state.SkipWithError("the session did not start");
      return;
    }
    state.SetIterationTime(wall);
  }
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  // The file size counts once per iteration however many views there are: the rate is that of the
  // program's output, not of the copies sent out.
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  state.counters["gaps"] = static_cast<double>(gaps);
  state.counters["view_bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(kWorkloads[index]) + " views=" + std::to_string(view_count));
}
BENCHMARK(BM_SessionThroughput)
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reference: tmux detached (0) and with one attached client (1).
void BM_Tmux(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const auto file = workload(index);
  const char* mode = state.range(1) ? "attached" : "detached";
  for (auto _ : state) {
    // The script's number is taken as seconds and becomes the iteration time; zero or less is
    // treated as a failed run.
    const double s = command_number(fmt::format("'{}' {} '{}'", tool("bench_tmux.sh"), mode, file.string()));
    if (s <= 0) {
      state.SkipWithError("tmux did not run");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
  state.SetLabel(std::string(kWorkloads[index]) + " " + mode);
}
BENCHMARK(BM_Tmux)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory of this process in KiB, or 0 when the file cannot be read or has no such line.
// From "VmRSS:   12345 kB" the first six characters are cut, then `stoull` skips the blanks and
// stops before the unit.
std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// 50 sessions in this process: the growth of VmRSS per session, idle and
// after each printed 400 KB of log output.
void BM_SessionMemory(benchmark::State& state) {
  constexpr int kSessions = 50;
  const auto log_file = workload(1);
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<std::pair<double, double>> {
          const auto rss0 = rss_kib();
          std::vector<session::SessionHandle> handles;
          for (int i = 0; i < kSessions; ++i) {
            session::SessionLaunch launch;
            launch.program = "sh";
            // 409600 is 400 x 1024 bytes. The closing `sleep` keeps the session alive, so the busy
            // figure is taken from live sessions.
            launch.args = {"-c", "read go; head -c 409600 '" + log_file.string() + "'; exec sleep 1000"};
            auto started = co_await session::spawn_session_under(ombrel_config_common::Uuid::v4(), launch,
                                                                 session::new_changes(), session::new_events(),
                                                                 session::StartOptions{}, pool());
            if (started) handles.push_back(std::move(*started));
          }
          asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
          co_await t.async_wait(asio::use_awaitable);
          const auto rss1 = rss_kib();
          for (auto& h : handles) co_await h.input("go\n");
          // A fixed wait: nothing here checks that the output has been handled before the second
          // reading.
          t.expires_after(3s);
          co_await t.async_wait(asio::use_awaitable);
          const auto rss2 = rss_kib();
          for (auto& h : handles) co_await h.quit();
          handles.clear();
          // Both figures are measured from `rss0`, so busy includes idle. Readings of 100000,
          // 110000 and 135000 KiB give 200 and 700 per session.
          co_return std::pair{static_cast<double>(rss1 - rss0) / kSessions, static_cast<double>(rss2 - rss0) / kSessions};
        },
        asio::use_future);
    auto [idle, busy] = f.get();
    state.counters["idle_KiB_per_session"] = idle;
    state.counters["busy_KiB_per_session"] = busy;
  }
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
