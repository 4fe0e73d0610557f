// Side-by-side costs of the desktop services against outside references:
//   - strict base64 decoding of 64 MiB (the largest picture) against
//     coreutils `base64 -d` of the same text from a memory-backed file;
//   - SHA-1 of the 64 MiB against `sha1sum` of the same bytes;
//   - `webstore_save` of a 4 MiB backup (checks and the store's write)
//     against nlohmann::json::parse of the same text;
//   - the icon crop of a 1024 × 1024 picture (the target is 3 ms).
// The reference programs are timed as whole processes (start, read, work,
// exit), as a user would run them; files live in /dev/shm so no disk is
// timed on either side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_core/icon.hpp"
#include "client_core/webstore.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"

namespace fs = std::filesystem;
extern char** environ;

namespace {

class ShmDir {
 public:
  ShmDir() {
    std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/ombrel-bench-XXXXXX" : "/tmp/ombrel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const std::vector<std::uint8_t>& picture_bytes() {
  static const auto bytes = [] {
    std::vector<std::uint8_t> b(64u << 20);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const auto v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return bytes;
}

const std::string& picture_text() {
  static const std::string text = ombrel_config_common::base64_encode(picture_bytes());
  return text;
}

// Runs a program with stdin from `input` and stdout to /dev/null; false
// when it did not exit 0.
bool run(const std::vector<std::string>& args, const fs::path& input) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Base64DecodeStrict64MiB(benchmark::State& state) {
  const auto& text = picture_text();
  for (auto _ : state) {
    auto bytes = ombrel_config_common::base64_decode_strict(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeStrict64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Reference_CoreutilsBase64Decode64MiB(benchmark::State& state) {
  ShmDir dir;
  std::ofstream(dir.path / "text") << picture_text();
  for (auto _ : state) {
    if (!run({"base64", "-d"}, dir.path / "text")) state.SkipWithError("base64 -d failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture_text().size()));
}
BENCHMARK(BM_Reference_CoreutilsBase64Decode64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Sha1_64MiB(benchmark::State& state) {
  const auto& bytes = picture_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_config_common::sha1(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha1_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Reference_Sha1sum64MiB(benchmark::State& state) {
  ShmDir dir;
  {
    std::ofstream out(dir.path / "bytes", std::ios::binary);
    out.write(reinterpret_cast<const char*>(picture_bytes().data()), static_cast<std::streamsize>(picture_bytes().size()));
  }
  for (auto _ : state) {
    if (!run({"sha1sum"}, dir.path / "bytes")) state.SkipWithError("sha1sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture_bytes().size()));
}
BENCHMARK(BM_Reference_Sha1sum64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A page's settings grown to just under the limit: many keys of mixed
// lengths, escapes and non-ASCII text among them.
const std::string& backup_text() {
  static const std::string text = [] {
    nlohmann::json o = nlohmann::json::object();
    std::mt19937 rng(3);
    std::size_t size = 2;
    for (int i = 0; size < ombrel_client_core::webstore::kMaxBackupBytes - 4096; ++i) {
      std::string value(rng() % 600, 'v');
      value += "\"\\ é ✓ {\"k\":[1,2]}";
      const std::string key = "ombrel.setting." + std::to_string(i);
      size += key.size() + value.size() + 16;
      o[key] = value;
    }
    return o.dump();
  }();
  return text;
}

void BM_WebstoreSave4MiB(benchmark::State& state) {
  ShmDir dir;
  const auto store = ombrel_client_core::webstore::WebStore::open(dir.path);
  const auto& text = backup_text();
  for (auto _ : state) {
    if (!store.save(text)) state.SkipWithError("save refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WebstoreSave4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_NlohmannParse4MiB(benchmark::State& state) {
  const auto& text = backup_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Reference_NlohmannParse4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CropIcon1024(benchmark::State& state) {
  // A round icon with a soft edge inside a transparent margin.
  ombrel_client_core::RgbaImage icon{1024, 1024, std::vector<std::uint8_t>(1024u * 1024u * 4u, 0)};
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1024; ++x) {
      const int dx = x - 512, dy = y - 540;
      const int d2 = dx * dx + dy * dy;
      auto* p = &icon.pixels[(std::size_t(y) * 1024 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[3] = d2 < 400 * 400 ? 255 : d2 < 420 * 420 ? 6 : 0;
    }
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_client_core::cropped_square_icon(icon));
}
BENCHMARK(BM_CropIcon1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
