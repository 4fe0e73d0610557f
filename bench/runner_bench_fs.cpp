// Bounded file-system calls and picture checks, each beside its reference:
//   - one bounded folder check (turn, worker thread, one-shot answer) beside
//     a direct stat of the same folder;
//   - check_dirs' check of 256 local folders (16 at a time);
//   - a bounded browse_dir of a folder of 10,000 entries beside `ls -la`;
//   - the picture check (read, signature, SHA-256) of a 3 MB file beside
//     `openssl dgst -sha256`.
#include <sys/stat.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.hpp"
#include "runner/browse/config.hpp"
#include "runner/fs_bounded.hpp"
#include "runner/graphics/picture_source.hpp"
#include "runner/ws/requests/browse_handlers.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;

// Times asynchronous file-system calls from an ordinary benchmark thread, which starts each one on
// the shared io context and blocks until it answers. The folders and the picture are created under
// one scratch folder before the loops that need them, and the code under test and its reference
// use the same ones. References are either a direct system call or a shell command, whose duration
// is handed to the library as manual time.
fs::path bench_dir() {
  static const fs::path dir = scratch_dir("fs");
  return dir;
}

// Spawns the coroutine on io() and blocks on the future; get() also rethrows an exception that
// left the coroutine. Another thread has to be running io(), since this one is blocked and would
// otherwise wait for good.
template <class T>
T wait(asio::awaitable<T> a) {
  return asio::co_spawn(io(), std::move(a), asio::use_future).get();
}

void BM_DirectStat(benchmark::State& state) {
  const auto dir = bench_dir().string();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(dir.c_str(), &st));
  }
}
BENCHMARK(BM_DirectStat)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BoundedCheckOne(benchmark::State& state) {
  // The same folder as in BM_DirectStat, so the gap between the two is the cost of the bounding.
  const auto dir = bench_dir().string();
  for (auto _ : state) {
    auto a = fs_bounded::check_one(dir, std::chrono::seconds(2), std::chrono::seconds(10), nullptr, false);
    benchmark::DoNotOptimize(wait(std::move(a)));
  }
}
BENCHMARK(BM_BoundedCheckOne)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CheckDirs256(benchmark::State& state) {
  // All 256 folders exist before the timing starts, so the checks find every one of them. At 16 at
  // a time that makes about 16 rounds.
  std::vector<std::string> dirs;
  for (int i = 0; i < 256; ++i) {
    const auto d = bench_dir() / "checks" / std::to_string(i);
    fs::create_directories(d);
    dirs.push_back(d.string());
  }
  for (auto _ : state) {
    auto a = fs_bounded::check_all(std::chrono::seconds(2), std::chrono::seconds(10), dirs, 16, SIZE_MAX,
                                   &fs_bounded::CHECKS, false);
    benchmark::DoNotOptimize(wait(std::move(a)));
  }
}
BENCHMARK(BM_CheckDirs256)->UseRealTime()->Unit(benchmark::kMillisecond);

fs::path big_folder() {
  const auto d = bench_dir() / "big";
  // Two benchmarks use this folder and whichever runs first fills it. The test looks at the folder
  // alone, so one that exists is used as it is, whatever it holds.
  if (!fs::exists(d)) {
    fs::create_directories(d);
    for (int i = 0; i < 10'000; ++i) {
      // Every tenth entry is a folder, giving 1,000 folders and 9,000 small files.
      if (i % 10 == 0)
        fs::create_directory(d / ("dir" + std::to_string(i)));
      else
        std::ofstream(d / ("file" + std::to_string(i) + ".txt")) << i;
    }
  }
  return d;
}

void BM_BrowseDir10k(benchmark::State& state) {
  const auto d = big_folder();
  // The listed folder lies inside bench_dir, the folder given to the config.
  auto config = std::make_shared<const browse::BrowseConfig>(browse::BrowseConfig::from_raw({bench_dir().string()}, {}));
  for (auto _ : state) {
    // A turn is moved into its call and cannot be used twice, so each iteration needs a new one.
    auto turn = ws::conn::listing_turn(d.string());
    auto a = ws::conn::browse_dir_reply(1, d.string(), {}, config, std::move(turn));
    benchmark::DoNotOptimize(wait(std::move(a)));
  }
}
BENCHMARK(BM_BrowseDir10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LsLa10k(benchmark::State& state) {
  const auto cmd = "ls -la '" + big_folder().string() + "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
}
BENCHMARK(BM_LsLa10k)->UseManualTime()->Unit(benchmark::kMillisecond);

fs::path picture_3mb() {
  const auto p = bench_dir() / "picture.png";
  if (!fs::exists(p)) {
    // The eight bytes are the PNG signature, with the length given explicitly. The remainder is
    // filler up to 3,000,000 bytes, so the file passes for a PNG by its signature but holds no
    // image to decode.
    std::string content = std::string("\x89PNG\r\n\x1a\n", 8);
    content.resize(3'000'000, 'p');
    std::ofstream(p, std::ios::binary) << content;
  }
  return p;
}

void BM_CheckedPicture3MB(benchmark::State& state) {
  const auto p = picture_3mb();
  std::ifstream in(p, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  // The expected digest comes from the file's own content, read back before the loop, so the check
  // compares equal digests and has to hash the whole file.
  const auto digest = ombrel_config_common::sha256(content);
  for (auto _ : state) benchmark::DoNotOptimize(picture_source::checked(p.string(), digest, 3'080'192));
  state.SetBytesProcessed(3'000'000 * state.iterations());
}
BENCHMARK(BM_CheckedPicture3MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpensslDgst3MB(benchmark::State& state) {
  const auto cmd = "openssl dgst -sha256 '" + picture_3mb().string() + "' >/dev/null";
  for (auto _ : state) state.SetIterationTime(time_command(cmd));
  // The size repeats the one in picture_3mb and BM_CheckedPicture3MB; the three must change
  // together or the byte rates stop being comparable.
  state.SetBytesProcessed(3'000'000 * state.iterations());
}
BENCHMARK(BM_OpensslDgst3MB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
