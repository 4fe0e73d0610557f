// The plugin manager's file work, each beside its outside reference in one
// run: the folder fingerprint against find | sort | cat | sha256sum, checking
// a good copy against diff -r, the first copy against cp -a, the lenient
// JSON reader against nlohmann's parser with comments allowed, the
// allow-rule cut against one parse, the take-back at start with no files
// present against a bare lstat walk of the same places; and the plugins of
// a Claude session's start with a warm version cache, and a start of the
// program with that decision beside the same start without one.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "runner/agent_message/allow_rule.hpp"
#include "runner/agent_message/removal.hpp"
#include "runner/plugins/claude_files.hpp"
#include "runner/plugins/copies.hpp"
#include "runner/plugins/plugins.hpp"
#include "runner/plugins/print.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_runner;

// 200 files, 5 MiB in all, in 10 folders; made once.
const fs::path& folder() {
  // The tree is built on the first call and later calls return the same path. The process id in
  // the name keeps two runs at the same time from writing into one tree.
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("ombrel-bench-plugins-" + std::to_string(::getpid()));
    // The fixed seed gives the same file contents in every run, so timings from different runs are
    // for equal input.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      // The remainder picks the subfolder, 20 files to each: file 37 becomes `sub7/file-37.js`.
      const fs::path f = d / ("sub" + std::to_string(i % 10)) / ("file-" + std::to_string(i) + ".js");
      fs::create_directories(f.parent_path());
      // Integer division gives 26,214 bytes a file, so the whole tree is 5,242,800 bytes, 80 short
      // of 5 MiB.
      std::string data(5 * 1024 * 1024 / 200, '\0');
      for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
      std::ofstream(f, std::ios::binary) << data;
    }
    return d;
  }();
  return dir;
}

// `std::system` hands the command to a shell, so each pass covers starting that shell as well as
// the programs the command names.
void shell(benchmark::State& state, const std::string& command) {
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_Fingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plugins::print::fingerprint(folder()));
}
void BM_FingerprintShell(benchmark::State& state) {
  // The hash depends on the order in which `cat` gets the files, and `find` promises none, hence
  // the sort. Names travel with a NUL after each, so no character in a path can split it.
  shell(state, "cd '" + folder().string() + "' && find . -type f -print0 | sort -z | xargs -0 cat | sha256sum >/dev/null");
}

const fs::path& good_copy() {
  // The copy lies beside the source tree, not inside it, so it never becomes part of what is
  // compared. All files sit in subfolders, so without `recursive` none of them would be copied.
  static const fs::path copy = [] {
    const fs::path c = folder().string() + "-copy";
    fs::copy(folder(), c, fs::copy_options::recursive);
    return c;
  }();
  return copy;
}
void BM_CheckCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plugins::copy::differences(good_copy(), folder()));
}
void BM_CheckCopyDiff(benchmark::State& state) {
  shell(state, "diff -r '" + folder().string() + "' '" + good_copy().string() + "' >/dev/null");
}

void BM_FirstCopy(benchmark::State& state) {
  // Taken once before the loop, so hashing the source for this value is not timed. It is used
  // twice: as an argument of the copy and as the name of the final folder under `base`.
  const std::string print = plugins::print::fingerprint(folder()).value();
  const fs::path base = folder().string() + "-base";
  for (auto _ : state) {
    // Each pass needs an empty `base`, or it would meet the folder of the pass before and no
    // longer be a first copy. The clock stands still while the old copy is deleted.
    state.PauseTiming();
    fs::remove_all(base);
    fs::create_directories(base);
    state.ResumeTiming();
    benchmark::DoNotOptimize(plugins::copy::copy_checked(base / ".new", folder(), print, base / print));
  }
}
void BM_FirstCopyCp(benchmark::State& state) {
  const fs::path base = folder().string() + "-cp";
  for (auto _ : state) {
    // The target has to be gone, not just empty: `cp -a` into an existing folder would put the
    // tree one level deeper, inside it. So `base` is removed here and not created again.
    state.PauseTiming();
    fs::remove_all(base);
    state.ResumeTiming();
    benchmark::DoNotOptimize(std::system(("cp -a '" + folder().string() + "' '" + base.string() + "'").c_str()));
  }
}

// A 1 MiB settings text with comments.
const std::string& settings_text() {
  static const std::string text = [] {
    std::string t = "{\n  // the user's settings\n  \"permissions\": {\"allow\": [\"Read\", \"Bash(ombrel-bus:*)\"]},\n";
    // Every line ends in a comma, which the `last` entry after the loop closes off. Stopping 64
    // bytes early leaves room for one more line (48 bytes with a five-digit key) and the 14-byte
    // ending, so the text stays just under 1 MiB.
    for (int i = 0; t.size() < 1024 * 1024 - 64; ++i)
      t += "  \"key" + std::to_string(i) + "\": [\"value\", 1, true, null], /* c */\n";
    t += "  \"last\": 0\n}\n";
    return t;
  }();
  return text;
}
const std::string& strict_text() {
  // Parsing with comments ignored and dumping again yields the same settings as plain JSON,
  // indented by two. The allow rule is still in it, so the cut has something to find.
  static const std::string text = nlohmann::json::parse(settings_text(), nullptr, true, true).dump(2);
  return text;
}

void BM_LenientJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plugins::claude_files::lenient_json(settings_text()));
}
void BM_LenientJsonNlohmann(benchmark::State& state) {
  // The third argument turns exceptions off, so bad input would come back as a discarded value.
  // The fourth makes the parser skip comments, which this text needs.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(settings_text(), nullptr, false, true));
}
void BM_AllowRuleCut(benchmark::State& state) {
  // The input is a shared constant, so the rule is still there at the start of every pass.
  for (auto _ : state) benchmark::DoNotOptimize(agent_message::without_allow_rule(strict_text(), "Bash(ombrel-bus:*)"));
}
void BM_AllowRuleParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(strict_text(), nullptr, false));
}

void BM_TakeBackNothing(benchmark::State& state) {
  const fs::path home = folder().string() + "-home";
  fs::create_directories(home);
  for (auto _ : state) agent_message::take_back_at(home / "bin", home / ".claude", home / ".codex", false);
}
void BM_TakeBackLstat(benchmark::State& state) {
  const fs::path home = folder().string() + "-home";
  fs::create_directories(home);
  const fs::path places[] = {home / ".codex" / "rules", home / ".codex" / "skills", home / ".claude" / "skills",
                             home / ".claude" / "settings.json"};
  for (auto _ : state) {
    struct stat st {};
    // Only the cost of the lookup counts; neither the result nor `st` is looked at.
    for (const auto& p : places) benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
  }
}

// A manager over the shipped folders built beside this program, with a fake
// `claude` that says 2.1.299 and exits; the version is asked once.
struct Manager {
  // Members are initialised in the order they are declared, so `root` must stay above `claude`,
  // which is built from it. `id` comes last but is still set before the constructor's body uses
  // it.
  fs::path root = folder().string() + "-manager";
  std::shared_ptr<plugins::Plugins> p;
  fs::path claude = root / "bin" / "claude";
  Manager() {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "home" / ".claude");
    std::ofstream(claude) << "#!/bin/sh\ncase \"$1\" in --version) echo '2.1.299 (Claude Code)';; esac\nexit 0\n";
    // A file written through a stream has no execute permission, and without it the script could
    // not be started.
    fs::permissions(claude, fs::perms::owner_all, fs::perm_options::add);
    // The plugin folders are looked up beside the running program, so the working directory does
    // not matter.
    p = plugins::Plugins::create(fs::read_symlink("/proc/self/exe").parent_path() / "plugins", root / "state",
                                 root / "home", std::make_shared<plugins::SwitchCell>(plugins::Switches{}),
                                 transfer::TransferConfig{root / "transfer", true});
    p->claude_dir.reset();
    p->managed_dir = (root / "managed").string();
    p->endpoint_address = (root / "endpoint.sock").string();
    p->connector_program = root / "bin" / "ov-connector";
    // The result is dropped: this call is made for what it leaves behind in `p`, so that the timed
    // calls find the version already known.
    p->for_start(session(), id);
  }
  plugins::Session session() const { return plugins::Session{"claude", claude.string(), {}, std::nullopt}; }
  ombrel_config_common::Uuid id = ombrel_config_common::Uuid::v7();
};
// Shared by the three benchmarks that start or decide a session. Each fetches it before its loop,
// which keeps the construction out of the timing.
Manager& manager() {
  static Manager m;
  return m;
}

void BM_ForStartWarm(benchmark::State& state) {
  auto& m = manager();
  for (auto _ : state) benchmark::DoNotOptimize(m.p->for_start(m.session(), m.id));
}

// Starts `program` with `args` and `env` added and waits for its end.
void start_and_wait(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  // These vectors own the text and `argv` and `envp` only point into it. Both must be complete
  // before the first `data()` is taken, since a growing vector moves its strings.
  std::vector<std::string> a{program}, e;
  a.insert(a.end(), args.begin(), args.end());
  for (char** x = environ; *x; ++x) e.emplace_back(*x);
  // Added after the inherited entries, without replacing one of the same name.
  for (const auto& [k, v] : env) e.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Waiting makes the pass last until the program ends and also reaps it. If the spawn fails there
  // is no child, and the function returns at once.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, nullptr, 0);
}
void BM_StartWithPlugins(benchmark::State& state) {
  auto& m = manager();
  for (auto _ : state) {
    // Asked inside the loop on purpose: the decision is part of the start being measured, and its
    // arguments and environment go to the child.
    const auto got = m.p->for_start(m.session(), m.id);
    start_and_wait(m.claude.string(), plugins::args_of(got.plugins), got.env);
  }
}
void BM_StartWithoutPlugins(benchmark::State& state) {
  auto& m = manager();
  for (auto _ : state) start_and_wait(m.claude.string(), {}, {});
}

BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintShell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCopyDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCopyCp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LenientJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LenientJsonNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllowRuleCut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllowRuleParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeBackNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TakeBackLstat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForStartWarm)->Unit(benchmark::kMicrosecond);
// The parent mostly sleeps in `waitpid`, which costs it hardly any CPU time, so the wall clock is
// used.
BENCHMARK(BM_StartWithPlugins)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartWithoutPlugins)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
