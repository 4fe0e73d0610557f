// The settings file, a versioned change end to end, folder listings and the
// time-out answer of a hung folder, each beside the plain way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/private_write.hpp"
#include "runner/browse/listing.hpp"
#include "runner/ws/requests/browse_handlers.hpp"
#include "runner/ws/requests/settings_handlers.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ombrel_runner;
using runner_settings::SettingsSidecar;

// The process id in the name keeps benchmark processes running at the same time apart. Within one
// process the same `what` gives the same folder, and the caller has to remove it.
fs::path scratch(const char* what) {
  auto p = fs::temp_directory_path() / fmt::format("ombrel-bench-{}-{}", what, ::getpid());
  fs::create_directories(p);
  return p;
}

// Every value is fixed or derived from the loop index, so each call builds equal contents and a
// benchmark and its reference work on the same settings.
SettingsSidecar big_sidecar() {
  SettingsSidecar s;
  s.version = 42;
  s.browse_roots = std::vector<std::string>{"/home/ann", "/srv/projects"};
  for (int i = 0; i < 500; ++i) {
    // Every third rule, starting with 0, has an answered origin and the others a user origin: 167
    // against 333. Rule 9 becomes "r-000009" with "kind:agent2" and "mb-box9".
    s.bus.rules.push_back({fmt::format("r-{:06}", i), fmt::format("kind:agent{}", i % 7), fmt::format("mb-box{}", i),
                           ombrel_proto::Action::Ask, runner_settings::RuleScope::No,
                           i % 3 ? runner_settings::BusRuleOrigin::user()
                                 : runner_settings::BusRuleOrigin::answered(fmt::format("ask-{}", i)),
                           1700000000000u + static_cast<std::uint64_t>(i), ombrel_proto::BusLevel::hi});
  }
  for (int i = 0; i < 50; ++i) {
    s.session_types.push_back({fmt::format("tool{}", i), fmt::format("Tool number {}", i),
                               fmt::format("/usr/local/bin/tool{}", i), std::vector<std::string>{"--flag", "value"},
                               std::nullopt, i % 2 == 0});
  }
  s.plugins["updater"] = {true};
  s.agents["claude"] = {true, 5, "0123456789abcdef", "v2", "an app, local"};
  return s;
}

void BM_SettingsParse(benchmark::State& state) {
  const std::string text = runner_settings::sidecar_text(big_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(runner_settings::parse_sidecar(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SettingsParse)->Unit(benchmark::kMicrosecond);

// The plain way stops at a generic JSON document, while `parse_sidecar` is given the same text to
// turn into settings.
void BM_SettingsParse_NlohmannReference(benchmark::State& state) {
  const std::string text = runner_settings::sidecar_text(big_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SettingsParse_NlohmannReference)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoadFile(benchmark::State& state) {
  const auto dir = scratch("load");
  const auto file = dir / "runner-settings.json";
  (void)runner_settings::save_file(file, big_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(runner_settings::load_file(file));
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsLoadFile)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoadFile_ReadAndNlohmannReference(benchmark::State& state) {
  const auto dir = scratch("loadref");
  const auto file = dir / "runner-settings.json";
  (void)runner_settings::save_file(file, big_sidecar());
  for (auto _ : state) {
    // The file is opened and read anew in each round, so that this cost is in the time, as it is
    // for loading by path.
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument make this a variable; without them the line
    // would declare a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsLoadFile_ReadAndNlohmannReference)->Unit(benchmark::kMicrosecond);

void BM_SettingsText(benchmark::State& state) {
  const auto s = big_sidecar();
  for (auto _ : state) benchmark::DoNotOptimize(runner_settings::sidecar_text(s));
}
BENCHMARK(BM_SettingsText)->Unit(benchmark::kMicrosecond);

void BM_SettingsText_NlohmannDumpReference(benchmark::State& state) {
  // The ordered type keeps the keys in the order of the text, where plain `json` would sort them.
  // Parsing happens before the loop, so only the dump is timed.
  const auto doc = nlohmann::ordered_json::parse(runner_settings::sidecar_text(big_sidecar()));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
BENCHMARK(BM_SettingsText_NlohmannDumpReference)->Unit(benchmark::kMicrosecond);

// Saving writes a private temporary sibling, flushes it and renames it.
void BM_SettingsSave(benchmark::State& state) {
  const auto dir = scratch("save");
  const auto s = big_sidecar();
  // The path stays the same, so each save after the first replaces an existing file.
  for (auto _ : state) benchmark::DoNotOptimize(runner_settings::save_file(dir / "runner-settings.json", s));
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

void BM_SettingsSave_DumpAndSameWriteReference(benchmark::State& state) {
  const auto dir = scratch("saveref");
  // Only the parse is done ahead. The dump stays inside the loop, so that this side too pays for
  // making the text as well as for writing it.
  const auto doc = nlohmann::ordered_json::parse(runner_settings::sidecar_text(big_sidecar()));
  for (auto _ : state)
    benchmark::DoNotOptimize(ombrel_config_common::paths::write_secure_atomic(dir / "ref.json", doc.dump(2)));
  fs::remove_all(dir);
}
BENCHMARK(BM_SettingsSave_DumpAndSameWriteReference)->Unit(benchmark::kMicrosecond);

// Drops every message at once, so the round trip contains no cost of sending.
struct NullOut final : ws::conn::Outbound {
  asio::awaitable<void> push(ws::conn::Message) override { co_return; }
};

// One bus_gates_set from request to answer: permit, re-read, save, rebuild,
// publish, reply. Reports the 99th percentile.
void BM_CommitRoundTrip(benchmark::State& state) {
  const auto home = scratch("commit");
  ::setenv("OMBREL_HOME", home.c_str(), 1);
  runner_settings::SettingsRuntime rt(config::builtin_session_types(), {home}, std::nullopt, 0, true,
                                      config::Grants::all(), config::Grants::none());
  ws::conn::TypesCell types(rt.base_types);
  ws::conn::BrowseCell browse(browse::BrowseConfig{});
  NullOut out;
  // The callback reads the version when it is called, so a reply carries the version held at that
  // moment. It refers to `rt`, which is declared earlier and so outlives the asker.
  ws::conn::SettingsAsker asker{1, out, true, [&rt](std::uint64_t id) {
                                  runner_settings::SettingsView v;
                                  v.version = rt.version.load();
                                  return runner_settings::settings_reply(id, v);
                                }};
  asio::io_context io;
  std::vector<double> us;
  std::uint64_t id = 0;
  for (auto _ : state) {
    ombrel_proto::Request::BusGatesSet req;
    req.id = ++id;
    // Read afresh for each request, so that the change is based on the version the runtime holds
    // now and not on one from before the last commit.
    req.base_version = rt.version.load();
    // Odd ids deny and even ids allow, so no request repeats the value of the one before it.
    req.gates.internal = id % 2 ? ombrel_proto::Action::Deny : ombrel_proto::Action::Allow;
    const auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(io, ws::conn::bus_gates_set(asker, {rt, types, browse}, req), asio::use_future);
    // A `run()` that ran out of work leaves the context stopped. Without the restart, the next
    // `run()` would return at once and `fut.get()` would wait forever.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(fut.get());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With the 300 iterations set below, the index is 300 * 99 / 100 = 297, the third largest time.
  // This needs the sort above, as does the median at index 150.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = us[us.size() / 2];
  fs::remove_all(home);
}
BENCHMARK(BM_CommitRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A folder with 1500 empty subfolders, "sub-0000" to "sub-1499", made and removed outside the
// timed loops. Two of them must not be alive at once: they would share one path, and the first to
// go would delete the other's tree.
struct Tree {
  fs::path dir = scratch("tree");
  Tree() {
    for (int i = 0; i < 1500; ++i) fs::create_directory(dir / fmt::format("sub-{:04}", i));
  }
  ~Tree() { fs::remove_all(dir); }
};

void BM_Browse1500(benchmark::State& state) {
  Tree t;
  const auto config = browse::BrowseConfig::from_raw({t.dir.string()}, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(browse::browse(t.dir.string(), config));
}
BENCHMARK(BM_Browse1500)->Unit(benchmark::kMicrosecond);

void BM_Browse1500_ReaddirFstatatReference(benchmark::State& state) {
  Tree t;
  for (auto _ : state) {
    // `fdopendir` takes over the descriptor, so `closedir` closes it too and it must not be closed
    // separately. Until then it also serves `fstatat`, which looks names up relative to it.
    const int fd = ::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      // Symbolic links are not followed, so a link to a folder is left out.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_Browse1500_ReaddirFstatatReference)->Unit(benchmark::kMicrosecond);

void BM_Browse1500_GnuFindReference(benchmark::State& state) {
  Tree t;
  // `-mindepth 1` leaves out the folder itself and `-maxdepth 1` stops `find` from descending into
  // the subfolders.
  const std::string cmd = "find '" + t.dir.string() + "' -mindepth 1 -maxdepth 1 -type d > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
// The work is done in child processes, whose CPU time is not this process's own, so the wall clock
// is used. It includes starting the shell and `find`.
BENCHMARK(BM_Browse1500_GnuFindReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A browse request on a folder whose worker never answers: the time from
// the request to the answer, which should be the 10 s deadline.
void BM_HungFolderAnswer(benchmark::State& state) {
  const auto dir = scratch("hung");
  auto config = std::make_shared<const browse::BrowseConfig>(browse::BrowseConfig::from_raw({dir.string()}, std::nullopt));
  std::promise<void> gate;
  // A shared future can be copied, so the hanging job holds its own copy and waits until the gate
  // opens after the loop.
  auto opened = gate.get_future().share();
  asio::io_context io;
  double late_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto body = [&]() -> asio::awaitable<std::string> {
      // The hanging job asks for its turn on the folder before the request asks for one on the
      // same folder.
      auto hang_turn = ws::conn::listing_turn(dir.string());
      auto hang = [opened] {
        opened.wait();
        return 0;
      };
      // The limit of an hour is far beyond the 10 s being measured, so the hanging job is not
      // ended by its own deadline first.
      auto running = fs_bounded::run<int>(std::move(hang_turn), std::chrono::hours(1), nullptr, hang);
      auto ex = co_await asio::this_coro::executor;
      // Detached, because awaiting it here would hold up the request that is to be measured.
      asio::co_spawn(ex, std::move(running), asio::detached);
      auto turn = ws::conn::listing_turn(dir.string());
      ws::conn::SessionCounts none;
      auto reply = co_await ws::conn::browse_dir_reply(1, dir.string(), std::move(none), config, std::move(turn));
      co_return reply;
    };
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    // Handlers are then run one at a time until the answer is ready. A plain `run()` would also
    // wait for the hanging job, which is still pending work on this context.
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    benchmark::DoNotOptimize(fut.get());
    // Only the part beyond the deadline is kept: an answer after 10003.5 ms reports 3.5, and one
    // before 10 s would be negative.
    late_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - 10000.0;
  }
  state.counters["beyond_10s_ms"] = late_ms;
  // Opens the gate only after the measurement. The context then runs for up to a second more, so
  // that the released job can finish before the folder and the context go away.
  gate.set_value();
  io.run_for(std::chrono::seconds(1));
  fs::remove_all(dir);
}
// One iteration, since each waits out the full deadline and the gate stays shut until the loop is
// over.
BENCHMARK(BM_HungFolderAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
