// Launch resolution, timestamps and the framing of the sessions list, each
// beside the plain way of doing the same work.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "claude_state/time.hpp"
#include "runner/ws/requests/restorable.hpp"
#include "runner/launch/spawn_resolve.hpp"
#include "runner/ws/sessions_reply.hpp"

namespace {

using namespace ombrel_runner;

// The session types and the given parameters are built once before the loop, so an iteration pays
// for the resolution alone. Handing r to DoNotOptimize keeps the compiler from dropping the call.
void BM_ResolveSpawnWithParamsNoCwd(benchmark::State& state) {
  const auto types = config::builtin_session_types();
  const spawn_resolve::Params given = {{"user", "me"}, {"host", "my.server.example"}, {"port", "2222"}, {"screen", "2"}};
  for (auto _ : state) {
    auto r = spawn_resolve::resolve_spawn_with_params(types, "ssh-screen", std::nullopt, std::nullopt,
                                                      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", given);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveSpawnWithParamsNoCwd);

// A few real folders: the temporary folder, one through a link, one deep.
struct Folders {
  std::filesystem::path base;
  std::vector<std::string> paths;
  // The name depends only on the process id, so two Folders must not be alive at once: the first
  // to go would remove the other's tree. A failure to make the link lands in ec and is not thrown.
  Folders() {
    base = std::filesystem::temp_directory_path() / fmt::format("ombrel-bench-cwd-{}", ::getpid());
    std::filesystem::create_directories(base / "a/b/c/d");
    std::error_code ec;
    std::filesystem::create_directory_symlink(base / "a/b", base / "link", ec);
    // The link points at a/b, so link/c resolves to a/b/c. /usr/share lies outside base and is
    // left alone by the destructor.
    paths = {base.string(), (base / "link/c").string(), (base / "a/b/c/d").string(), "/usr/share"};
  }
  // remove_all deletes the link itself and does not follow it. The error_code overload keeps a
  // failed removal from throwing out of a destructor.
  ~Folders() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

void BM_ValidateCwd(benchmark::State& state) {
  Folders f;
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps over the four paths (0, 1, 2, 3, 0, ...), so the reported time is a mean
    // over the different kinds of folder.
    auto r = spawn_resolve::validate_cwd(f.paths[i++ % f.paths.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateCwd);

void BM_ValidateCwd_RealpathStatReference(benchmark::State& state) {
  Folders f;
  std::size_t i = 0;
  for (auto _ : state) {
    // With a null buffer realpath allocates its result, so each iteration has to free it; that
    // allocation is part of the reference's cost.
    char* real = ::realpath(f.paths[i++ % f.paths.size()].c_str(), nullptr);
    struct stat st {};
    benchmark::DoNotOptimize(::stat(real, &st));
    std::free(real);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateCwd_RealpathStatReference);

// The fixed seed gives both parsing benchmarks the same texts. Days stop at 28 so that each date
// exists in its month, and years run from 1990 to 2049. The count must stay 1024, a power of two,
// because the callers wrap their index with & 1023.
std::vector<std::string> timestamps() {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    out.push_back(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1990 + rng() % 60, 1 + rng() % 12,
                              1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60, rng() % 1000));
  }
  return out;
}

void BM_ParseIso8601(benchmark::State& state) {
  const auto texts = timestamps();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_claude_state::parse_iso8601_ms(texts[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIso8601);

void BM_ParseIso8601_StrptimeTimegmReference(benchmark::State& state) {
  const auto texts = timestamps();
  std::size_t i = 0;
  for (auto _ : state) {
    struct tm tm {};
    // strptime stops at the fraction, so rest points at the dot. For 1990-01-01T00:00:07.250Z,
    // timegm, which reads the fields as UTC, gives 631152007 seconds, hence 631152007000 ms, and
    // atoi reads 250 and stops at the Z: 631152007250. This holds because the fraction always has
    // three digits.
    const char* rest = ::strptime(texts[i++ & 1023].c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    long long ms = static_cast<long long>(::timegm(&tm)) * 1000;
    if (rest && rest[0] == '.') ms += std::atoi(rest + 1);
    benchmark::DoNotOptimize(ms);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIso8601_StrptimeTimegmReference);

// The ids are random on each call, but their length is fixed, so both framing benchmarks handle
// rows of the same sizes.
std::vector<ombrel_proto::SessionInfo> rows500() {
  std::vector<ombrel_proto::SessionInfo> rows;
  for (int i = 0; i < 500; ++i) {
    ombrel_proto::SessionInfo r;
    r.session_id = ombrel_config_common::Uuid::v4();
    r.cwd = fmt::format("/home/ann/projects/project-{}", i);
    r.title = fmt::format("Refactor the parser, step {}", i);
    r.session_type = i % 2 ? "claude" : "codex";
    r.last_prompt = "make the tests pass and explain what changed in the tokenizer";
    r.agent_uuid = ombrel_config_common::Uuid::v4().to_string();
    r.mail = true;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The reply is built and wrapped once; only the framing is timed. Its id is 7, as in the reference
// document.
void BM_FrameSessions500(benchmark::State& state) {
  ombrel_proto::Reply::Sessions reply;
  reply.id = 7;
  reply.sessions = rows500();
  const ombrel_proto::Reply wrapped(std::move(reply));
  for (auto _ : state) benchmark::DoNotOptimize(ws::conn::reply_frame(wrapped));
}
BENCHMARK(BM_FrameSessions500)->Unit(benchmark::kMicrosecond);

void BM_FrameSessions500_OrderedJsonDumpReference(benchmark::State& state) {
  const auto rows = rows500();
  nlohmann::ordered_json doc = {{"op", "sessions"}, {"id", 7}, {"sessions", nlohmann::ordered_json::array()}};
  for (const auto& r : rows) {
    // Each row goes through reply_text as a reply of one session and is parsed back, so the tree
    // holds the same fields as that text, in the same order. All of this happens before the loop,
    // which times dump alone.
    auto one = nlohmann::ordered_json::parse(ombrel_proto::reply_text(ombrel_proto::Reply::Sessions{0, {r}}));
    doc["sessions"].push_back(std::move(one.at("sessions").at(0)));
  }
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_FrameSessions500_OrderedJsonDumpReference)->Unit(benchmark::kMicrosecond);

// The restorable list of 200 Claude Code records without names: the first
// run looks every conversation up in Claude Code's files (half have a job
// state name, half only transcript titles); later runs look nothing up.
struct ClaudeFixture {
  std::filesystem::path home = std::filesystem::temp_directory_path() / fmt::format("ombrel-bench-claude-{}", ::getpid());
  std::vector<restore::PersistedSession> records;
  ClaudeFixture() {
    const auto project = home / "projects/-home-ann-proj";
    std::filesystem::create_directories(project);
    for (int i = 0; i < 200; ++i) {
      // For i = 10 the id is 1000000a-0000-4000-8000-00000000000a and the job folder is
      // jobs/1000000a. The first eight digits differ for each record, so no two share a job
      // folder.
      const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", 0x10000000 + i, i);
      if (i % 2 == 0) {
        const auto job = home / "jobs" / id.substr(0, 8);
        std::filesystem::create_directories(job);
        std::ofstream(job / "state.json") << R"({"name":"Job name )" << i << R"(","nameSource":"user"})";
      }
      std::ofstream t(project / (id + ".jsonl"));
      for (int line = 0; line < 40; ++line)
        t << R"({"type":"user","message":{"role":"user","content":"a prompt of some length to make the file real"}})" << "\n";
      // The title is the last line, after 40 prompts. Even records get one too, beside their job
      // state.
      t << R"({"type":"ai-title","aiTitle":"AI title )" << i << R"("})" << "\n";
      restore::PersistedSession r;
      r.session_id = ombrel_config_common::Uuid::v4();
      r.session_type = "claude";
      // prior holds the transcript's file name without its extension, which ties the record to the
      // files above; session_id is unrelated to them.
      r.prior = id;
      records.push_back(std::move(r));
    }
  }
  ~ClaudeFixture() { std::filesystem::remove_all(home); }
};

void restorable_run(benchmark::State& state, bool warm) {
  ClaudeFixture f;
  ombrel_config_common::async::AsyncMutex mutex;
  ombrel_config_common::async::BlockingPool pool(2);
  boost::asio::io_context io;
  const ombrel_claude_state::ClaudeHome home{f.home};
  auto once = [&] {
    auto fut = boost::asio::co_spawn(io, ws::conn::send_restorable(0, {mutex, f.records}, home, pool),
                                     boost::asio::use_future);
    // The context stops once its work runs out. Without restart, run_one in the second call would
    // return at once without running anything, and the loop would spin forever.
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return fut.get();
  };
  // An untimed run does the lookups first, so the timed ones are all later runs.
  if (warm) once();
  for (auto _ : state) benchmark::DoNotOptimize(once());
}
// Fixed at one iteration, since a second would already be a later run.
void BM_SendRestorable200_FirstRun(benchmark::State& state) { restorable_run(state, false); }
BENCHMARK(BM_SendRestorable200_FirstRun)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_SendRestorable200_NextRuns(benchmark::State& state) { restorable_run(state, true); }
BENCHMARK(BM_SendRestorable200_NextRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
