// Session starts: spawn to `spawned` over a real client link beside
// `tmux new-session -d` of the same program, and the resume check's parts:
// the pure decision over 1,000 instances, the live instance list from 200
// records, and the whole check with 200 records on disk. Beside them: the
// restart of a program that ends at once on the stop signal, next to that
// program's bare exit after SIGTERM, and the restore of 20 entries, next to
// 20 bare spawns of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "claude_state/instances.hpp"
#include "runner/launch/cli.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/state/state.hpp"
#include "runner/launch/persisted.hpp"
#include "runner/ws/conn.hpp"
#include "runner/session/sessions.hpp"
#include "runner/ws/requests/resume_check.hpp"
#include "runner_bench_support.hpp"

extern char** environ;

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace cs = ombrel_claude_state;

fs::path starts_dir() {
  static const fs::path dir = scratch_dir("starts");
  return dir;
}

// 200 instance records naming this process with its real start token, none
// of them the conversation asked about.
fs::path claude_home_with_records(int count) {
  const fs::path home = starts_dir() / ("claude-" + std::to_string(count));
  fs::create_directories(home / "sessions");
  const auto token = cs::process_start_token(static_cast<std::uint32_t>(::getpid())).value_or("");
  const auto domain = cs::local_pid_domain().value_or("");
  for (int i = 0; i < count; ++i) {
    json r = {{"pid", ::getpid()},          {"sessionId", "conv-" + std::to_string(i)},
              {"cwd", "/w"},                {"name", "n"},
              {"procStart", token},         {"pidDomain", i % 2 ? domain : ""},
              {"startedAt", 1},             {"updatedAt", 2}};
    std::ofstream(home / "sessions" / (std::to_string(100000 + i) + ".json")) << r.dump();
  }
  return home;
}

Runner& runner() {
  static Runner* r = [] {
    const auto dir = starts_dir();
    fs::create_directories(dir / "home");
    ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_home_with_records(200).c_str(), 1);
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    auto config = cli::Resolved::for_ardu();
    config::SessionTypeDef sleeper;
    sleeper.id = "sleeper";
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    config.session_types.push_back(sleeper);
    // Ends at once on the stop signals; keeps no history of its own.
    config::SessionTypeDef coop;
    coop.id = "coop";
    coop.program = "cat";
    config.session_types.push_back(coop);
    // An agent that resumes a conversation named on its command line.
    config::SessionTypeDef resumer;
    resumer.id = "resumer";
    resumer.program = "sh";
    resumer.args = {"-c", "exec sleep 600", "resumer"};
    resumer.resume_args = std::vector<std::string>{"-c", "exec sleep 600", "resumer", "{prior_session_id}"};
    config.session_types.push_back(resumer);
    fs::create_directories(dir / "work");
    return &serve_runner(config, dir / "runner.sock");
  }();
  return *r;
}

void report_p50(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

void BM_StartsSpawnToSpawned(benchmark::State& state) {
  auto& r = runner();
  Client c(r.socket);
  std::vector<double> us;
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const json spawned = c.ask({{"op", "spawn"}, {"id", ++id}, {"session_type", "sleeper"}});
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
    c.ask({{"op", "kill"}, {"id", ++id}, {"session_id", spawned["session_id"]}});
  }
  report_p50(state, us);
}
BENCHMARK(BM_StartsSpawnToSpawned)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same program started detached by tmux, on a server of its own.
void BM_StartsTmuxNewSession(benchmark::State& state) {
  if (run({"tmux", "-V"}) != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const std::string sock = "ombrel-bench-" + std::to_string(::getpid());
  run({"tmux", "-L", sock, "-f", "/dev/null", "new-session", "-d", "-s", "keep", "sleep", "600"});
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    run({"tmux", "-L", sock, "new-session", "-d", "-s", "s" + std::to_string(++n), "sleep", "600"});
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
    run({"tmux", "-L", sock, "kill-session", "-t", "s" + std::to_string(n)});
  }
  run({"tmux", "-L", sock, "kill-server"});
  report_p50(state, us);
}
BENCHMARK(BM_StartsTmuxNewSession)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StartsResumeBlock1000(benchmark::State& state) {
  std::vector<cs::ClaudeInstance> live, foreign;
  for (int i = 0; i < 1000; ++i) {
    cs::ClaudeInstance c;
    c.pid = static_cast<std::uint32_t>(1000 + i);
    c.session_id = ombrel_config_common::Uuid::v4().to_string();
    c.name = "n";
    (i % 2 ? live : foreign).push_back(std::move(c));
  }
  std::vector<std::string> held;
  for (int i = 0; i < 20; ++i) held.push_back(ombrel_config_common::Uuid::v4().to_string());
  const std::string prior = ombrel_config_common::Uuid::v4().to_string();
  for (auto _ : state) benchmark::DoNotOptimize(resume_guard::resume_block(prior, held, live, std::nullopt, foreign));
}
BENCHMARK(BM_StartsResumeBlock1000)->Unit(benchmark::kMicrosecond);

void BM_StartsLiveInstances200(benchmark::State& state) {
  const cs::ClaudeHome home{claude_home_with_records(200)};
  std::size_t n = 0;
  for (auto _ : state) n = cs::live_instances(home).size();
  state.counters["live"] = static_cast<double>(n);
}
BENCHMARK(BM_StartsLiveInstances200)->Unit(benchmark::kMillisecond);

void BM_StartsResumeRefusal200(benchmark::State& state) {
  auto& r = runner();
  const std::string prior = ombrel_config_common::Uuid::v4().to_string();
  for (auto _ : state) {
    auto checked = asio::co_spawn(
                       io(),
                       [&]() -> asio::awaitable<bool> {
                         auto c = co_await ws::conn::resume_refusal(r.state, prior, false, false, std::nullopt);
                         co_return c.has_value();
                       },
                       asio::use_future)
                       .get();
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_StartsResumeRefusal200)->Unit(benchmark::kMillisecond);

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `restart` of a session of a program that ends at once on the stop signal,
// until the `spawned` reply. Its exit alone is BM_StartsBareExitAfterTerm.
void BM_StartsRestartCooperative(benchmark::State& state) {
  auto& r = runner();
  Client c(r.socket);
  std::uint64_t id = 0;
  json sid = c.ask({{"op", "spawn"}, {"id", ++id}, {"session_type", "coop"}})["session_id"];
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    const json reply = c.ask({{"op", "restart"}, {"id", ++id}, {"session_id", sid}});
    const double t = since_us(start);
    if (reply.value("op", "") != "spawned") {
      state.SkipWithError(reply.dump().c_str());
      break;
    }
    sid = reply["session_id"];
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  c.ask({{"op", "kill"}, {"id", ++id}, {"session_id", sid}});
  if (!us.empty()) report_p50(state, us);
}
BENCHMARK(BM_StartsRestartCooperative)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same program spawned bare (reading a pipe kept open, as it reads its
// terminal in a session): SIGTERM to the end of waitpid.
void BM_StartsBareExitAfterTerm(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::string prog = "cat";
  char* args[] = {prog.data(), nullptr};
  std::vector<double> us;
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    // Let it reach its read before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    const double t = since_us(start);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  ::close(fds[1]);
  if (!us.empty()) report_p50(state, us);
}
BENCHMARK(BM_StartsBareExitAfterTerm)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

template <class F>
void on_io(F f) {
  asio::co_spawn(io(), std::move(f), asio::use_future).get();
}

// `restore_sessions` of 20 entries of a type that resumes with
// {prior_session_id}, until the `ok` reply; the sessions are killed between
// rounds.
void BM_StartsRestore20(benchmark::State& state) {
  auto& r = runner();
  Client c(r.socket);
  const std::string cwd = (starts_dir() / "work").string();
  std::uint64_t id = 0;
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<restore::PersistedSession> entries;
    json ids = json::array();
    for (int i = 0; i < 20; ++i) {
      restore::PersistedSession p;
      p.session_id = ombrel_config_common::Uuid::v7();
      p.session_type = "resumer";
      p.prior = ombrel_config_common::Uuid::v4().to_string();
      p.cwd = cwd;
      ids.push_back(p.session_id.to_string());
      entries.push_back(std::move(p));
    }
    auto& list = *r.state.restorable;
    on_io([&]() -> asio::awaitable<void> {
      auto lock = co_await list.mutex.lock();
      list.entries = entries;
    });
    const auto start = Clock::now();
    const json reply = c.ask({{"op", "restore_sessions"}, {"id", ++id}, {"session_ids", ids}});
    const double t = since_us(start);
    std::vector<std::string> started;
    on_io([&]() -> asio::awaitable<void> {
      auto lock = co_await r.state.sessions->mutex.lock();
      for (const auto& [sid, h] : r.state.sessions->map)
        if (h.session_type == "resumer") started.push_back(sid.to_string());
    });
    for (const auto& sid : started) c.ask({{"op", "kill"}, {"id", ++id}, {"session_id", sid}});
    if (reply.value("op", "") != "ok" || started.size() != 20) {
      state.SkipWithError(("restored " + std::to_string(started.size()) + ": " + reply.dump()).c_str());
      break;
    }
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  if (!us.empty()) report_p50(state, us);
}
BENCHMARK(BM_StartsRestore20)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// 20 bare spawns of the same program and arguments, then SIGKILL and
// waitpid of each; `spawn_us` is the spawns alone.
void BM_StartsBareSpawn20(benchmark::State& state) {
  std::vector<std::string> argv = {"sh", "-c", "exec sleep 600", "resumer", ombrel_config_common::Uuid::v4().to_string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<double> us, spawn_us;
  for (auto _ : state) {
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      pid_t pid = -1;
      if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pids.push_back(pid);
    }
    spawn_us.push_back(since_us(start));
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    const double t = since_us(start);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  report_p50(state, us);
  std::sort(spawn_us.begin(), spawn_us.end());
  state.counters["spawn_us"] = spawn_us[spawn_us.size() / 2];
}
BENCHMARK(BM_StartsBareSpawn20)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel_runner::bench
