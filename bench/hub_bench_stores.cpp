// Side-by-side costs of the hub's stores against the least work each does:
//   - PendingStore::begin_nonce with 299 attempt records held (each round
//     also answers its attempt, so the list stays at 299);
//   - Registry::verify of a 64-character secret, differing at the first and
//     at the last byte, against a bare CRYPTO_memcmp of the same bytes;
//   - workspace::put of a 64 KiB document on tmpfs (a JSON document, whose
//     quotes are escaped, and plain text) against write_new_file and rename
//     of the same file bytes;
//   - writing a "snapshot" event of 10 runner rows and 32 pending rows
//     against nlohmann::ordered_json::dump of the same object.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/private_write.hpp"
#include "hub/control/bus.hpp"
#include "hub/control/protocol.hpp"
#include "hub/pending.hpp"
#include "hub/registry.hpp"
#include "hub/workspace.hpp"
#include "hub_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_hub_engine;

std::string peer_n(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

void BM_BeginNonceWith299Records(benchmark::State& state) {
  control::ControlBus bus;
  auto store = pending::PendingStore::with_bus(bus);
  for (int i = 0; i < 299; ++i) store.begin_nonce("id" + std::to_string(i), peer_n(i));
  for (auto _ : state) {
    auto token = store.begin_nonce("bench", "192.0.2.7");
    if (!token) state.SkipWithError("held back");
    store.nonce_answered(*token);
  }
}
BENCHMARK(BM_BeginNonceWith299Records);

using bench::ShmDir;

const std::string kStored = registry::new_secret();

std::string differing_at(std::size_t at) {
  std::string s = kStored;
  s[at] = s[at] == 'a' ? 'b' : 'a';
  return s;
}

void verify_case(benchmark::State& state, std::size_t at) {
  ShmDir dir;
  auto reg = registry::Registry::load(dir.path / "hub-registry.toml");
  reg->issue("r1");
  // The stored secret is the one issued; compare against a copy that differs at `at`.
  std::string stored = *reg->secret_for("r1");
  std::string presented = stored;
  presented[at] = presented[at] == 'a' ? 'b' : 'a';
  for (auto _ : state) benchmark::DoNotOptimize(reg->verify("r1", presented));
}
void BM_VerifyDiffersAtFirstByte(benchmark::State& state) { verify_case(state, 0); }
void BM_VerifyDiffersAtLastByte(benchmark::State& state) { verify_case(state, 63); }
BENCHMARK(BM_VerifyDiffersAtFirstByte);
BENCHMARK(BM_VerifyDiffersAtLastByte);

void BM_BareMemcmp64(benchmark::State& state) {
  const std::string stored = kStored;
  const std::string presented = differing_at(63);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stored.data());
    benchmark::DoNotOptimize(presented.data());
    benchmark::DoNotOptimize(CRYPTO_memcmp(stored.data(), presented.data(), stored.size()));
  }
}
BENCHMARK(BM_BareMemcmp64);

// A front end's document of about 64 KiB: JSON with its quotes.
std::string document_64k() {
  std::string out = "[";
  for (int i = 0; out.size() < 64 * 1024 - 80; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"view-)" + std::to_string(i) + R"(","title":"Session )" + std::to_string(i) +
           R"(","cols":[1,2,3],"open":true})";
  }
  out += "]";
  return out;
}

// The same size of plain text: nothing to escape.
std::string text_64k() {
  std::string out;
  while (out.size() < 64 * 1024 - 80) out += "the quick brown fox jumps over the lazy dog ";
  return out;
}

void put_case(benchmark::State& state, const std::string& doc) {
  ShmDir dir;
  ::setenv("OMBREL_HOME", dir.path.c_str(), 1);
  std::uint64_t version = 0;
  for (auto _ : state) {
    auto stored = workspace::put("local", "views", version, doc);
    if (!stored || stored->version != version + 1) state.SkipWithError("put failed");
    ++version;
  }
  ::unsetenv("OMBREL_HOME");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void write_and_rename_case(benchmark::State& state, const std::string& text) {
  ShmDir dir;
  const std::string doc = workspace::stored_text(1, text);
  const fs::path tmp = dir.path / "views.tmp";
  const fs::path target = dir.path / "views.json";
  for (auto _ : state) {
    if (!ombrel_config_common::paths::write_new_file(tmp, doc, false)) state.SkipWithError("write failed");
    if (std::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Put64KiBJson(benchmark::State& state) { put_case(state, document_64k()); }
void BM_WriteNewFileAndRename64KiBJson(benchmark::State& state) { write_and_rename_case(state, document_64k()); }
void BM_Put64KiBText(benchmark::State& state) { put_case(state, text_64k()); }
void BM_WriteNewFileAndRename64KiBText(benchmark::State& state) { write_and_rename_case(state, text_64k()); }
BENCHMARK(BM_Put64KiBJson);
BENCHMARK(BM_WriteNewFileAndRename64KiBJson);
BENCHMARK(BM_Put64KiBText);
BENCHMARK(BM_WriteNewFileAndRename64KiBText);

control::Snapshot snapshot_42() {
  control::Snapshot s;
  for (int i = 0; i < 10; ++i) {
    s.runners.push_back({fmt::format("runner-{}", i), fmt::format("Build box {}", i), "",
                         fmt::format("10.0.0.{}:7000", i), i % 2 == 0, control::RunnerKind::Configured, "0.8.7"});
  }
  for (int i = 0; i < 32; ++i) {
    s.pending.push_back({fmt::format("7f1c0e8a-8a4e-4d2b-9a55-{}", 100000000000 + i), fmt::format("r{}", i),
                         peer_n(i), fmt::format("host-{}", i), "linux", "123-456", control::PendingKind::Runner,
                         std::nullopt});
  }
  return s;
}

void BM_WriteSnapshot(benchmark::State& state) {
  const control::ControlEvent event = snapshot_42();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = control::event_json(event);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSnapshot);

void BM_OrderedJsonDumpSnapshot(benchmark::State& state) {
  const auto s = snapshot_42();
  nlohmann::ordered_json v;
  v["ev"] = "snapshot";
  v["runners"] = nlohmann::ordered_json::array();
  for (const auto& r : s.runners) {
    v["runners"].push_back({{"id", r.id}, {"label", r.label}, {"provider_id", r.provider_id}, {"addr", r.addr},
                            {"online", r.online}, {"kind", "configured"}, {"version", r.version}});
  }
  v["pending"] = nlohmann::ordered_json::array();
  for (const auto& p : s.pending) {
    v["pending"].push_back({{"req_id", p.req_id}, {"id", p.id}, {"peer", p.peer}, {"hostname", p.hostname},
                            {"platform", p.platform}, {"code", p.code}, {"kind", "runner"}});
  }
  if (v.dump() != control::event_json(s)) state.SkipWithError("the two texts differ");
  for (auto _ : state) {
    auto text = v.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_OrderedJsonDumpSnapshot);

}  // namespace
