// Answering the largest asset of the table through the scheme, beside a
// bare brotli decode of the same stream: the scheme's own work (path
// resolution, lookup, headers) should stay small next to the decode.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <memory>
#include <string>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"

namespace {

using namespace ombrel_ardu_desktop;

const AssetEntry& largest() {
  static const AssetTable table = embedded_assets();
  const AssetEntry* best = &table.entries().front();
  for (const auto& e : table.entries()) {
    if (e.plain_size > best->plain_size) best = &e;
  }
  return *best;
}

void BM_SchemeAnswersLargestAsset(benchmark::State& state) {
  ShellContext ctx = build_context();
  scheme::Scheme s(ctx.assets, ctx.page_policy, true);
  const AssetEntry& e = largest();
  std::string target(e.path);
  for (auto _ : state) {
    scheme::Response r = s.answer(target);
    benchmark::DoNotOptimize(r.body.data());
    if (r.body.size() != e.plain_size) state.SkipWithError("wrong size");
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_SchemeAnswersLargestAsset)->Unit(benchmark::kMicrosecond);

void BM_BareBrotliDecodeLargestAsset(benchmark::State& state) {
  AssetTable table = embedded_assets();
  const AssetEntry& e = largest();
  auto packed = table.compressed(e);
  std::string out;
  for (auto _ : state) {
    out.assign(e.plain_size, '\0');  // the buffer a response needs anyway
    size_t size = out.size();
    BrotliDecoderDecompress(packed.size(), packed.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_BareBrotliDecodeLargestAsset)->Unit(benchmark::kMicrosecond);

// The same decode into a new buffer each time, as a response needs one.
void BM_BareBrotliDecodeFreshBuffer(benchmark::State& state) {
  AssetTable table = embedded_assets();
  const AssetEntry& e = largest();
  auto packed = table.compressed(e);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[e.plain_size]);
    size_t size = e.plain_size;
    BrotliDecoderDecompress(packed.size(), packed.data(), &size, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetLabel(std::string(e.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.plain_size));
}
BENCHMARK(BM_BareBrotliDecodeFreshBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
