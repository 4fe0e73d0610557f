// Throughput of the terminal screen model, side by side with xterm.js
// headless (the front end's own terminal) fed the same bytes in the same run.
//
//   BM_Feed/<workload>    our parser at 200 x 50 (or at a session's first
//                         80 x 24) with 1000 rows of scrollback
//   BM_Xterm/<workload>   xterm.js headless 6.0.0, same size and scrollback,
//                         through tests/termscreen/xterm-oracle (skipped
//                         with a message when Node or the package is missing)
//   BM_Snapshot           screen output of a full, colourful 200 x 50 screen
//
// Workloads: plain text, SGR-heavy coloured log lines, CJK with combining
// marks, and the recorded full-screen programs of tests/termscreen/fixtures.
// The feed benchmarks also count heap allocations per MB fed, after warm-up.
// Rates are over wall-clock time on both sides. Run from the source folder
// or a build folder below it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "termscreen/parser.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// The replacements count every allocation and hand the memory to malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;
constexpr std::size_t kScrollback = 1000;
constexpr std::size_t kWorkloadBytes = 1 << 20;

// The source folder: the first of the working folder and its parents that
// holds the termscreen tests.
fs::path source_dir() {
  fs::path p = fs::current_path();
  for (int i = 0; i < 5 && !p.empty(); ++i, p = p.parent_path()) {
    if (fs::exists(p / "tests/termscreen/xterm-oracle/oracle.js")) return p;
  }
  return {};
}

std::string plain_text() {
  std::mt19937 rng(1);
  static const char* const kWords[] = {"the", "session", "output", "of", "an", "agent", "prints",
                                       "lines", "with", "words", "function", "return", "value",
                                       "src/main.cpp", "42", "error:", "note:", "compiling"};
  std::string s;
  while (s.size() < kWorkloadBytes) {
    std::size_t line = 0;
    const std::size_t len = 20 + rng() % 140;
    while (line < len) {
      const char* w = kWords[rng() % std::size(kWords)];
      s += w;
      s += ' ';
      line += std::strlen(w) + 1;
    }
    s += "\r\n";
  }
  return s;
}

unsigned u(std::uint_fast32_t v) { return static_cast<unsigned>(v); }

std::string coloured_log() {
  std::mt19937 rng(2);
  static const char* const kLevels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m",
                                        "\x1b[1;31mERROR\x1b[0m", "\x1b[2mDEBUG\x1b[0m"};
  std::string s;
  char buf[256];
  while (s.size() < kWorkloadBytes) {
    std::snprintf(buf, sizeof buf,
                  "\x1b[2m2025-01-%02u %02u:%02u:%02u.%03u\x1b[0m %s \x1b[36mrunner::session\x1b[0m"
                  ": fed \x1b[1m%u\x1b[22m bytes to \x1b[38;5;%um%s\x1b[39m in "
                  "\x1b[38;2;%u;%u;%um%u ms\x1b[0m (\x1b[4mok\x1b[24m)\r\n",
                  u(1 + rng() % 28), u(rng() % 24), u(rng() % 60), u(rng() % 60),
                  u(rng() % 1000), kLevels[rng() % 4], u(rng() % 100000), u(16 + rng() % 200),
                  "view", u(rng() % 256), u(rng() % 256), u(rng() % 256), u(rng() % 500));
    s += buf;
  }
  return s;
}

std::string cjk_combining() {
  std::mt19937 rng(3);
  static const char* const kPieces[] = {
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // 日本語
      "\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",  // のテキスト
      "\xe4\xb8\xad\xe6\x96\x87", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",  // 中文 한국어
      "e\xcc\x81", "a\xcc\x88", "n\xcc\x83", "o\xcc\x82\xcc\x81",  // é ä ñ ố
      " ", ", ", "abc"};
  std::string s;
  while (s.size() < kWorkloadBytes) {
    for (int i = 0; i < 30; ++i) s += kPieces[rng() % std::size(kPieces)];
    s += "\r\n";
  }
  return s;
}

std::string recorded_corpus() {
  const fs::path dir = source_dir() / "tests/termscreen/fixtures";
  std::string one;
  for (const char* name : {"vim", "less", "top", "bash-prompt", "ls-color", "git-log-graph"}) {
    std::ifstream in(dir / (std::string(name) + ".bin"), std::ios::binary);
    one.append(std::istreambuf_iterator<char>(in), {});
  }
  if (one.empty()) return {};
  std::string s;
  while (s.size() < kWorkloadBytes) s += one;
  return s;
}

const std::string& workload(int which) {
  static const std::string kWorkloads[] = {plain_text(), coloured_log(), cjk_combining(),
                                           recorded_corpus()};
  return kWorkloads[which];
}

const char* const kNames[] = {"plain", "sgr_log", "cjk_combining", "recorded_programs"};

void BM_Feed(benchmark::State& state) {
  const std::string& data = workload(static_cast<int>(state.range(0)));
  if (data.empty()) {
    state.SkipWithError("the recorded programs were not found (run from the source folder)");
    return;
  }
  // 200 x 50, or the 80 x 24 a session starts at.
  const bool small = state.range(1) == 1;
  termscreen::parser::Parser p(small ? 24 : kRows, small ? 80 : kCols, kScrollback);
  // Warm up: fill the scrollback so rows are recycled from then on.
  for (int i = 0; i < 3; ++i) p.feed(data);
  const std::size_t allocations_before = g_allocations.load();
  std::size_t fed = 0;
  for (auto _ : state) {
    p.feed(data);
    fed += data.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fed));
  state.counters["allocs_per_MB"] =
      static_cast<double>(g_allocations.load() - allocations_before) / (fed / 1e6);
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Feed)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"workload", "80x24"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Xterm(benchmark::State& state) {
  const std::string& data = workload(static_cast<int>(state.range(0)));
  const fs::path oracle = source_dir() / "tests/termscreen/xterm-oracle";
  if (data.empty() || !fs::exists(oracle / "node_modules/@xterm/headless/package.json") ||
      std::system("command -v node >/dev/null 2>&1") != 0) {
    state.SkipWithError("xterm.js headless is not available: Node and `npm ci` in "
                        "tests/termscreen/xterm-oracle are needed");
    return;
  }
  char tmpl[] = "/tmp/termscreen-bench-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("cannot write the workload to a temporary file");
    return;
  }
  ::close(fd);
  const std::string cmd = "node '" + (oracle / "oracle.js").string() + "' bench '" + tmpl +
                          "' " + std::to_string(kRows) + " " + std::to_string(kCols) + " " +
                          std::to_string(kScrollback) + " 3";
  for (auto _ : state) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    double bytes = 0, seconds = 0;
    if (std::sscanf(out.c_str(), "{\"bytes\":%lf,\"seconds\":%lf", &bytes, &seconds) != 2 ||
        seconds <= 0) {
      state.SkipWithError("the xterm.js run failed");
      break;
    }
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  }
  ::unlink(tmpl);
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Xterm)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A full 200 x 50 screen. Variant 0, the hardest: every five cells a new
// true-colour background, a 256-colour foreground and bold or not. Variant 1,
// like a syntax-highlighted editor: tokens of 2 to 10 cells in the 16 and
// 256 colours, some bold or italic, one row in four on a highlighted
// background.
std::string colourful_screen(int variant) {
  std::mt19937 rng(4);
  std::string s;
  char buf[64];
  for (int r = 0; r < kRows; ++r) {
    std::snprintf(buf, sizeof buf, "\x1b[%d;1H", r + 1);
    s += buf;
    const bool highlighted = r % 4 == 0;
    for (int c = 0; c < kCols;) {
      int run = 5;
      if (variant == 0) {
        std::snprintf(buf, sizeof buf, "\x1b[%u;38;5;%u;48;2;%u;%u;%um",
                      rng() % 2 ? 1u : 22u, static_cast<unsigned>(rng() % 256),
                      static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
                      static_cast<unsigned>(rng() % 256));
      } else {
        run = 2 + static_cast<int>(rng() % 9);
        const unsigned fg = rng() % 3 == 0 ? 16 + rng() % 240 : rng() % 16;
        std::snprintf(buf, sizeof buf, "\x1b[0;%s%s38;5;%u%sm", rng() % 5 == 0 ? "1;" : "",
                      rng() % 9 == 0 ? "3;" : "", fg, highlighted ? ";48;5;236" : "");
      }
      s += buf;
      for (int k = 0; k < run && c < kCols; ++k, ++c) s += static_cast<char>('a' + rng() % 26);
    }
  }
  return s;
}

void BM_Snapshot(benchmark::State& state) {
  termscreen::parser::Parser p(kRows, kCols, kScrollback);
  p.feed(colourful_screen(static_cast<int>(state.range(0))));
  std::string out;
  out.reserve(1 << 20);
  for (auto _ : state) {
    out.clear();
    p.screen().write_contents_formatted(out);
    p.screen().write_input_mode_formatted(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(out.size());
  state.SetLabel(state.range(0) == 0 ? "new colours every 5 cells" : "highlighted code");
}
BENCHMARK(BM_Snapshot)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
