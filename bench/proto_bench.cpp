// Request decoding against a bare nlohmann parse of the same texts, and the
// cutting of session output into frames against memcpy of the same bytes.
//
//   decode: 250,000 iterations × 4 texts = one million Control/Resize texts,
//   the full typed decode (ours) side by side with nlohmann::json::parse (no
//   typed reading at all). Goal: ours ≤ 1× nlohmann.
//   cut: 1 MiB run → Stdout frames of at most 65,519 bytes. Goal: ≥ 0.5× memcpy.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/resize.hpp"

using namespace ombrel_proto;

namespace {

const std::string kAttach =
    R"({"op":"attach","id":4294967297,"session_id":"6f1c2d3e-0000-4000-8000-00000000000a","since_seq":null,)"
    R"("label":"web","kind":"browser","access":"rw","actor":null,"client_tab":"0f1c2d3e-0000-4000-8000-00000000000b","client_load":1})";
const std::string kSpawnWithParams =
    R"({"op":"spawn_with_params","id":4294967298,"session_type":"ssh_terminal",)"
    R"("params":[["host","build.example.net"],["user","ann"],["port","22"],["screen","main"]],"cwd":null,"actor":"web"})";
const std::string kKill = R"({"op":"kill","id":4294967299,"session_id":"6f1c2d3e-0000-4000-8000-00000000000a"})";
const std::string kResize =
    R"({"session_id":"6f1c2d3e-0000-4000-8000-00000000000a","cols":120,"rows":40,"mode":"hard","view_id":null})";

constexpr int kDecodeIterations = 250'000;

void BM_DecodeTyped(benchmark::State& state) {
  for (auto _ : state) {
    auto a = decode_request(kAttach);
    auto s = decode_request(kSpawnWithParams);
    auto k = decode_request(kKill);
    auto r = decode_resize(kResize);
    if (!a || !s || !k || !r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DecodeTyped)->Iterations(kDecodeIterations);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto a = nlohmann::json::parse(kAttach);
    auto s = nlohmann::json::parse(kSpawnWithParams);
    auto k = nlohmann::json::parse(kKill);
    auto r = nlohmann::json::parse(kResize);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_NlohmannParse)->Iterations(kDecodeIterations);

// The refusal path: a full decode that fails, then the envelope.
void BM_RefusalPath(benchmark::State& state) {
  const std::string text = R"({"op":"nope","id":5,"extra":{"a":[1,2,3]}})";
  for (auto _ : state) {
    auto in = read_control(text);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_RefusalPath);

const std::vector<std::uint8_t> kRun(1 << 20, 'x');
const Uuid kSession = Uuid::parse("6f1c2d3e-0000-4000-8000-00000000000a").value();

void BM_CutOutput1MiB(benchmark::State& state) {
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::size_t frames = 0;
    cut_stream(FrameKind::Stdout, kSession, kRun, [&](Bytes) { return seq++; },
               [&](Frame&& f) {
                 benchmark::DoNotOptimize(f.data());
                 ++frames;
               });
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRun.size()));
}
BENCHMARK(BM_CutOutput1MiB);

// The same bytes copied once, into the same sized buffers (allocated fresh
// each time, as frames are).
void BM_Memcpy1MiB(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < kRun.size()) {
      std::size_t n = std::min(UPLOAD_CHUNK_MAX, kRun.size() - off);
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[n]);
      std::memcpy(buf.get(), kRun.data() + off, n);
      benchmark::DoNotOptimize(buf.get());
      off += n;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRun.size()));
}
BENCHMARK(BM_Memcpy1MiB);

// A bare memcpy of the whole run into one reused buffer: the upper bound.
void BM_MemcpyFlat1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> dst(kRun.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), kRun.data(), kRun.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRun.size()));
}
BENCHMARK(BM_MemcpyFlat1MiB);

}  // namespace
