// Terminal graphics and uploads, each beside the reference it is held to:
//   - the graphics filter over the log workload (no APC) beside memcpy of
//     the same bytes in the same chunks;
//   - one 3,080,192-byte file picture through the graphics step beside
//     coreutils `base64 -w0 F >/dev/null` plus `sha256sum F`;
//   - the replay of a 4 MiB picture (65 frames, the first 64 in a burst);
//   - a 5 MiB upload in 65,494-byte chunks with its fsync beside
//     `dd bs=65494 count=81 conv=fsync`;
//   - the start-up sweep of 1,000 folders holding 10,000 files, kept and
//     removed, beside `rm -rf` of the same tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/queue.hpp"
#include "common/base64.hpp"
#include "runner/graphics/kitty/filter.hpp"
#include "runner/graphics/kitty/memory.hpp"
#include "runner/graphics/kitty/step.hpp"
#include "runner/graphics/picture_replay.hpp"
#include "runner/transfer/sweep.hpp"
#include "runner/transfer/upload.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using ombrel_config_common::Uuid;

// Pseudo-terminal reads here average 0.7 to 1.9 KB.
constexpr std::size_t kChunk = 1536;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of the benchmark's own; OMBREL_HOME points into it so the state
// root the picture reads keep clear of is made there.
const fs::path& scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("ombrel-bench-graphics-" + std::to_string(::getpid()));
    fs::create_directories(d / "home");
    ::setenv("OMBREL_HOME", (d / "home").c_str(), 1);
    return d;
  }();
  // Registered once the folder's name exists, so it runs before that goes.
  static const bool tidy = std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }) == 0;
  (void)tidy;
  return dir;
}

const std::string& log_workload() {
  static const std::string log = read_all(workload(1));
  return log;
}

// Chunks of 1,536 bytes (a typical read) and of 32,768 (the largest).
void BM_FilterLog(benchmark::State& state) {
  const std::string& log = log_workload();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  kitty::GraphicsFilter filter(true, kitty::Clock::now());
  const auto now = kitty::Clock::now();
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < log.size(); pos += chunk) {
      auto out = filter.feed(std::string_view(log).substr(pos, chunk), now);
      benchmark::DoNotOptimize(out.passed.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.size()) * state.iterations());
}
BENCHMARK(BM_FilterLog)->Arg(kChunk)->Arg(32768)->Unit(benchmark::kMillisecond);

// memcpy of the same chunks into one buffer that stays in the cache.
void BM_MemcpyLog(benchmark::State& state) {
  const std::string& log = log_workload();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::string dest(chunk, '\0');
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < log.size(); pos += chunk) {
      const auto n = std::min(chunk, log.size() - pos);
      std::memcpy(dest.data(), log.data() + pos, n);
      benchmark::DoNotOptimize(dest.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.size()) * state.iterations());
}
BENCHMARK(BM_MemcpyLog)->Arg(kChunk)->Arg(32768)->Unit(benchmark::kMillisecond);

fs::path picture_file() {
  const auto p = scratch() / "picture.png";
  if (!fs::exists(p)) {
    std::string bytes(3'080'192, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  return p;
}

void BM_StepFilePicture(benchmark::State& state) {
  const auto file = picture_file();
  const std::string chunk =
      "\x1b_Ga=T,i=9,t=f;" + ombrel_config_common::base64_encode(file.string()) + "\x1b\\";
  auto queue = std::make_shared<pty::detail::ControlQueue>(io().get_executor());
  pty::ControlSender writer(queue);
  kitty::SessionGraphics graphics(Uuid::v4(), true);
  std::size_t shown = 0;
  for (auto _ : state) {
    graphics.filter.budget.tokens = graphics.filter.budget.capacity;
    auto done = asio::co_spawn(
        io(), [&]() -> asio::awaitable<std::size_t> { co_return (co_await kitty::step_graphics(graphics, chunk, writer)).size(); },
        asio::use_future);
    shown = done.get();
  }
  kitty::forget_pictures(graphics.session);
  state.counters["shown_bytes"] = static_cast<double>(shown);
  state.SetBytesProcessed(3'080'192 * state.iterations());
}
BENCHMARK(BM_StepFilePicture)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Base64AndSha256sum(benchmark::State& state) {
  const auto file = picture_file().string();
  const auto cmd = "base64 -w0 '" + file + "' >/dev/null && sha256sum '" + file + "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
  state.SetBytesProcessed(3'080'192 * state.iterations());
}
BENCHMARK(BM_Base64AndSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond);

asio::awaitable<bool> send_to(ombrel_config_common::async::QueueSender<std::string> tx, std::string frame) {
  co_return co_await tx.send(std::move(frame));
}

// A 4 MiB picture to a view whose writer drains at once: the time to the
// 64th frame (the burst) and to the last.
void BM_Replay4MiB(benchmark::State& state) {
  const auto session = Uuid::v4();
  kitty::memory().keep(session, 1, std::string(4'194'304, 'x'));
  double burst_ms = 0, total_ms = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    picture_replay::lane().pace.reset();  // a fresh pace: a quiet spell before
    auto [tx, rx] = ombrel_config_common::async::make_queue<std::string>(256);
    auto* rxp = &rx;
    picture_replay::Outlet outlet{[tx](std::string f) { return send_to(tx, std::move(f)); },
                                  [rxp] { return rxp->size(); }, [tx] { return tx.is_closed(); }};
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<std::size_t> {
          std::size_t n = 0;
          auto timer = asio::steady_timer(co_await asio::this_coro::executor);
          picture_replay::spawn_replay(co_await asio::this_coro::executor, outlet, [] { return false; }, session);
          while (n < 65) {
            if (auto f = rxp->try_receive()) {
              if (++n == 64)
                burst_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
              continue;
            }
            timer.expires_after(std::chrono::microseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return n;
        },
        asio::use_future);
    frames = done.get();
    total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  kitty::memory().forget_all(session);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["burst_ms"] = burst_ms;
  state.counters["total_ms"] = total_ms;
}
BENCHMARK(BM_Replay4MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Upload5MiB(benchmark::State& state) {
  const transfer::TransferConfig config{scratch() / "transfer", true};
  const auto session = Uuid::v4();
  const auto keeper = transfer::Keeper::of(false, std::nullopt, session, "", "");
  const std::string chunk(transfer::UPLOAD_CHUNK_MAX, 'u');
  for (auto _ : state) {
    auto up = transfer::begin(config, session, keeper, "big.bin", transfer::kUploadLimit);
    if (!up) {
      state.SkipWithError(up.error().c_str());
      return;
    }
    std::uint64_t seq = 0;
    while (up->written < transfer::kUploadLimit) {
      const auto n = std::min<std::uint64_t>(chunk.size(), transfer::kUploadLimit - up->written);
      if (!transfer::write_chunk(*up, seq++, std::string_view(chunk).substr(0, n))) std::abort();
    }
    auto path = transfer::finish(config, std::move(*up));
    if (!path) std::abort();
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(transfer::kUploadLimit) * state.iterations());
}
BENCHMARK(BM_Upload5MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DdFsync(benchmark::State& state) {
  const auto f = (scratch() / "dd.bin").string();
  const auto cmd = "dd if=/dev/zero of='" + f + "' bs=65494 count=81 conv=fsync status=none";
  for (auto _ : state) {
    state.SetIterationTime(time_command(cmd));
    fs::remove(f);
  }
  state.SetBytesProcessed(65'494 * 81 * state.iterations());
}
BENCHMARK(BM_DdFsync)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 conversation folders of 10 files each, every conversation still in
// its agent's files, so the sweep keeps them all and weighs every file.
void BM_SweepKeep(benchmark::State& state) {
  const auto root = scratch() / "sweep-keep";
  const auto home = scratch() / "claude-home";
  if (!fs::exists(root)) {
    fs::create_directories(home / "projects/-w");
    for (int i = 0; i < 1000; ++i) {
      const auto id = "conv-" + std::to_string(i);
      std::ofstream(home / "projects/-w" / (id + ".jsonl")) << "{}\n";
      const auto folder = root / ("claude-" + id);
      fs::create_directories(folder);
      std::ofstream(folder / "ombrel-owner") << "claude\n" << home.string() << "\n";
      for (int f = 0; f < 10; ++f) std::ofstream(folder / (std::to_string(f) + "-file.txt")) << "data";
    }
  }
  const transfer::TransferConfig config{root, true};
  for (auto _ : state) transfer::sweep(config);
  state.counters["folders"] = 1000;
  state.counters["files"] = 10000;
}
BENCHMARK(BM_SweepKeep)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same tree as session folders: the sweep removes all of it.
void BM_SweepRemove(benchmark::State& state) {
  const auto root = scratch() / "sweep-remove";
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) {
      const auto folder = root / ("session-" + std::to_string(i));
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f) std::ofstream(folder / (std::to_string(f) + "-file.txt")) << "data";
    }
    state.ResumeTiming();
    transfer::sweep(transfer::TransferConfig{root, true});
  }
}
BENCHMARK(BM_SweepRemove)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// coreutils removing the same tree.
void BM_RmRf(benchmark::State& state) {
  const auto root = scratch() / "rm-rf";
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const auto folder = root / ("session-" + std::to_string(i));
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f) std::ofstream(folder / (std::to_string(f) + "-file.txt")) << "data";
    }
    state.SetIterationTime(time_command("rm -rf '" + root.string() + "'"));
  }
}
BENCHMARK(BM_RmRf)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
