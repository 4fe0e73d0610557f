// The Codex liveness cache and the holder checks against real processes
// named `codex` that hold rollout files open, with lsof as the reference.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude_state/instances.hpp"
#include "claude_state/procinfo.hpp"
#include "codex_state/instances.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/monitor/codex_monitor.hpp"
#include "claude_state/path.hpp"
#include "temp_dir.hpp"

namespace live = ombrel_runner::codex_live;
namespace pin = ombrel_runner::codex_monitor;
namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;

// Checks which process holds a conversation and which thread a session belongs to. The CodexLive
// tests start real processes, wait until the system shows their state, and then compare the cache
// and the holder lookups with it. The CodexPin tests need no process: they pass hand-made
// sessions, rollout candidates and live maps to the pinning functions, or write small rollout
// files and read the activity from them. Rollout ids come from id_of, so a file name, its contents
// and the expected result agree.
extern char** environ;

namespace {

// Polls up to 1000 times with 10 ms pauses, about ten seconds, and returns false if the condition
// never holds. Spawning returns before the child has done its work, so tests must wait for the
// effect they rely on.
template <typename F>
bool codex_wait_for(F&& ok) {
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A shell script named `codex` that keeps its argument open on descriptor 3.
struct FakeCodex {
  // Stays -1 when the spawn fails, so a test must check it before using upid().
  pid_t pid = -1;
  FakeCodex(const fs::path& bin, const std::string& held) {
    const auto script = bin / "codex";
    // A second FakeCodex in the same folder reuses the script, so a file that a running shell may
    // still be reading is not rewritten.
    if (!fs::exists(script)) {
      fs::create_directories(bin);
      // exec without a command applies the redirection to the shell itself, and the endless loop
      // keeps that shell, and so descriptor 3, alive. The temporary stream closes at the end of
      // this statement, so the script is complete before it is started.
      std::ofstream(script) << "#!/bin/sh\nexec 3<\"$1\"\nwhile :; do sleep 5; done\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    // argv needs writable character pointers, so both strings live in locals that outlast the
    // spawn call.
    std::string path = script.string(), arg = held;
    char* argv[] = {path.data(), arg.data(), nullptr};
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~FakeCodex() {
    // The guard matters: kill with pid -1 would signal every process the user may signal. After
    // the kill, waitpid reaps the child so that no zombie stays in the process list.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::uint32_t upid() const { return static_cast<std::uint32_t>(pid); }
};

std::string id_of(int n) {
  char buf[40];
  // The number is padded to 12 digits, giving 36 characters, which fit the buffer with the closing
  // zero.
  std::snprintf(buf, sizeof buf, "0199abcd-0000-1111-2222-%012d", n);
  return buf;
}

fs::path rollout(const fs::path& home, int n) {
  const auto p = home / "sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + id_of(n) + ".jsonl");
  fs::create_directories(p.parent_path());
  std::ofstream(p) << R"({"type":"session_meta","payload":{"id":")" << id_of(n) << R"(","session_id":")" << id_of(n)
                   << R"(","cwd":"/w","timestamp":"2026-01-01T00:00:00.000Z"}})" << "\n";
  return p;
}

// An unreadable descriptor list counts as not holding. The match is on the whole path string, so
// the file must be spelled as the system reports it.
bool holds(pid_t pid, const fs::path& file) {
  auto targets = cs::procinfo::open_file_targets(static_cast<std::uint32_t>(pid));
  return targets && std::find(targets->begin(), targets->end(), file.string()) != targets->end();
}

}  // namespace

TEST(CodexLive, KeyIgnoresOrderAndFolders) {
  auto a = live::key_of({3, 1}, {"/x/rollout-a.jsonl", "/y/rollout-b.jsonl"});
  // Only file names enter the key: "/" has none and adds nothing, and the pids 3, 1 and 1, 3 give
  // the same key.
  auto b = live::key_of({1, 3}, {"/z/rollout-b.jsonl", "rollout-a.jsonl", "/"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, live::key_of({1, 3}, {"/x/rollout-a.jsonl", "/y/rollout-c.jsonl"}));
  EXPECT_NE(a, live::key_of({1, 4}, {"/x/rollout-a.jsonl", "/y/rollout-b.jsonl"}));
}

TEST(CodexLive, CachesOnlyCompleteProbes) {
  ombrel_test::TempDir dir;
  const auto home = dir / "codex";
  const auto r1 = rollout(home, 1), r2 = rollout(home, 2), r3 = rollout(home, 3);
  FakeCodex one(dir / "bin", r1.string());
  ASSERT_GT(one.pid, 0);
  // Without this wait the first probe could run before the shell has opened the file and find no
  // holder.
  ASSERT_TRUE(codex_wait_for([&] { return holds(one.pid, r1); }));
  EXPECT_EQ(cs::procinfo::process_name(one.upid()), "codex");

  live::CodexLive cache;
  const std::vector<fs::path> rollouts = {r1, r2};
  auto map = cache.get({one.upid()}, rollouts);
  // r2 has no holder, yet this result is cached. What counts is that each process holds a rollout,
  // not that each rollout has a process.
  EXPECT_EQ(*map, (live::LiveMap{{id_of(1), one.upid()}}));
  EXPECT_EQ(cache.probes(), 1u);
  // Same processes and names, other order and folders: no second probe.
  EXPECT_EQ(cache.get({one.upid()}, {fs::path("elsewhere") / r2.filename(), r1}), map);
  EXPECT_EQ(cache.probes(), 1u);
  // A new rollout name: a new probe.
  cache.get({one.upid()}, {r1, r2, r3});
  EXPECT_EQ(cache.probes(), 2u);

  // A codex process holding none of them: every call probes.
  FakeCodex idle(dir / "bin", (dir / "bin" / "codex").string());
  // This process holds its own script open, which is no rollout, so its probe stays incomplete.
  ASSERT_GT(idle.pid, 0);
  ASSERT_TRUE(codex_wait_for([&] { return holds(idle.pid, dir / "bin" / "codex"); }));
  cache.get({one.upid(), idle.upid()}, rollouts);
  cache.get({one.upid(), idle.upid()}, rollouts);
  // Two probes came before, and both calls with the idle process add one: 2 + 2 = 4.
  EXPECT_EQ(cache.probes(), 4u);

  // Through the process list: the thread is live; the holders name the pid.
  EXPECT_EQ(live::live_map(rollouts, cache)->count(id_of(1)), 1u);
  EXPECT_EQ(live::codex_holder(cx::CodexHome{home}, id_of(1)), one.upid());
  EXPECT_EQ(live::codex_holder(cx::CodexHome{home}, id_of(2)), std::nullopt);
  EXPECT_EQ(live::conversation_holder("codex", id_of(1), cs::ClaudeHome{dir / "claude"}, cx::CodexHome{home}),
            (live::ConversationHolder{one.upid(), std::nullopt, std::nullopt}));

  // lsof, where installed, sees the same holder.
  if (FILE* p = ::popen(("lsof -n -F pn -p " + std::to_string(one.pid) + " 2>/dev/null").c_str(), "r")) {
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    // popen succeeds even without lsof, because it starts a shell. That shell then fails with no
    // output and the comparison is skipped, while output with a failing status is still compared.
    if (rc == 0 || !out.empty()) {
      auto rows = cx::parse_lsof_fields(out, cx::candidate_set({r1, r2}));
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front().second, one.upid());
    }
  }
}

TEST(CodexLive, ClaudeHolderConfirmedByStartToken) {
  ombrel_test::TempDir dir;
  const auto home = dir / "claude";
  fs::create_directories(home / "sessions");
  pid_t pid = -1;
  char sleep_name[] = "sleep", secs[] = "600";
  char* argv[] = {sleep_name, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  std::optional<std::string> token;
  // The cases below dereference the token, so it must be present before they are built.
  ASSERT_TRUE(codex_wait_for([&] { return (token = cs::procinfo::start_token(static_cast<std::uint32_t>(pid))).has_value(); }));

  struct Case {
    const char* name;
    std::string proc_start;
    std::string status;
    live::ConversationHolder want;
  };
  const auto upid = static_cast<std::uint32_t>(pid);
  const Case cases[] = {
      {"confirmed and busy", *token, "busy", {upid, true, true}},
      {"no recorded start", "", "idle", {upid, false, false}},
  };
  for (const auto& c : cases) {
    nlohmann::json rec = {{"pid", pid}, {"sessionId", "conv-1"}, {"status", c.status},
                          {"pidDomain", cs::procinfo::local_pid_domain()}};
    // The field is left out rather than written empty, to stand for a record without a start. The
    // holder is still found, but not confirmed.
    if (!c.proc_start.empty()) rec["procStart"] = c.proc_start;
    // Each case overwrites the same <pid>.json, and the temporary stream closes it before the
    // lookup reads it.
    std::ofstream(home / "sessions" / (std::to_string(pid) + ".json")) << rec.dump();
    EXPECT_EQ(live::conversation_holder("claude", "conv-1", cs::ClaudeHome{home}, cx::CodexHome{dir / "codex"}), c.want)
        << c.name;
  }
  EXPECT_EQ(live::conversation_holder("claude", "other", cs::ClaudeHome{home}, cx::CodexHome{dir / "codex"}),
            std::nullopt);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

namespace {

cx::RolloutMeta candidate(const std::string& id, const std::string& cwd, std::int64_t started, bool subagent = false) {
  cx::RolloutMeta m;
  m.session_id = id;
  m.cwd = cwd;
  // A hand-made candidate has to carry the folder key as well as the folder, since nothing else
  // fills it in here.
  m.cwd_key = cs::canon_key(cwd);
  m.started_ms = started;
  m.subagent = subagent;
  return m;
}

// n must be a single digit: eleven zeros and one digit fill the last group of 12.
ombrel_config_common::Uuid codex_sid(int n) {
  return *ombrel_config_common::Uuid::parse("00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n));
}

}  // namespace

// A candidate must share the session's folder and start no earlier than 10,000 ms before it, here
// 1,699,999,990,000. The newest start wins. Two sessions in one folder cannot be told apart, so
// neither is pinned, and "/w/" counts as "/w".
TEST(CodexPin, PinsByFolderAndStartWindow) {
  const std::int64_t t = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::vector<pin::UnpinnedCodexSession> sessions;
    std::vector<cx::RolloutMeta> candidates;
    pin::Claimed claimed;
    std::vector<pin::ThreadPin> want;
  };
  const Case cases[] = {
      {"started 10,000 ms before pins", {{"/w", codex_sid(1), t}}, {candidate("a", "/w", t - 10'000)}, {}, {{codex_sid(1), "a"}}},
      {"started 10,001 ms before does not", {{"/w", codex_sid(1), t}}, {candidate("a", "/w", t - 10'001)}, {}, {}},
      {"a tie goes to the later candidate",
       {{"/w", codex_sid(1), t}},
       {candidate("a", "/w", t + 5), candidate("b", "/w", t + 5)},
       {},
       {{codex_sid(1), "b"}}},
      {"the newest wins", {{"/w", codex_sid(1), t}}, {candidate("a", "/w", t + 9), candidate("b", "/w", t + 5)}, {}, {{codex_sid(1), "a"}}},
      {"claimed and sub-agent rollouts never pin",
       {{"/w", codex_sid(1), t}},
       {candidate("a", "/w", t + 9), candidate("b", "/w", t + 5, true)},
       {"a"},
       {}},
      {"another folder does not pin", {{"/w", codex_sid(1), t}}, {candidate("a", "/x", t)}, {}, {}},
      {"two sessions in one folder: neither",
       {{"/w", codex_sid(1), t}, {"/w/", codex_sid(2), t}},
       {candidate("a", "/w", t), candidate("b", "/w", t + 1)},
       {},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pin::pin_threads(c.sessions, c.candidates, c.claimed), c.want) << c.name;
}

// While the pinned thread is live, its process is followed, even into another folder. Once it is
// closed, a session moves only if its folder offers exactly one live thread and no other dark
// session competes for it.
TEST(CodexPin, FollowsTheProcessOrTheFolder) {
  const std::int64_t t = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::vector<pin::PinnedCodexSession> pinned;
    std::vector<cx::RolloutMeta> candidates;
    live::LiveMap live;
    std::vector<pin::ThreadPin> want;
  };
  // In the live maps a thread id leads to a pid. A candidate listed twice is still one thread. In
  // the last case pid 9 holds both "busy" and "new", so "new" goes to session 2, although it lies
  // in session 1's folder.
  const Case cases[] = {
      {"same process opened a newer thread",
       {{"/w", "old", codex_sid(1), t}},
       {candidate("old", "/w", t), candidate("new", "/other", t + 50)},
       {{"old", 7}, {"new", 7}},
       {{codex_sid(1), "new"}}},
      {"not newer than the current thread",
       {{"/w", "old", codex_sid(1), t}},
       {candidate("old", "/w", t + 60), candidate("new", "/w", t + 50)},
       {{"old", 7}, {"new", 7}},
       {}},
      {"current not among candidates: the start window decides",
       {{"/w", "old", codex_sid(1), t}},
       {candidate("new", "/w", t - 10'000)},
       {{"old", 7}, {"new", 7}},
       {{codex_sid(1), "new"}}},
      {"closed thread, one live thread in the folder",
       {{"/w", "old", codex_sid(1), t}},
       {candidate("new", "/w", t + 1), candidate("new", "/w", t + 1)},
       {{"new", 9}},
       {{codex_sid(1), "new"}}},
      {"closed thread, two live threads: no move",
       {{"/w", "old", codex_sid(1), t}},
       {candidate("n1", "/w", t + 1), candidate("n2", "/w", t + 1)},
       {{"n1", 9}, {"n2", 10}},
       {}},
      {"two dark sessions in one folder: no move",
       {{"/w", "o1", codex_sid(1), t}, {"/w", "o2", codex_sid(2), t}},
       {candidate("new", "/w", t + 1)},
       {{"new", 9}},
       {}},
      {"a live thread of another pinned session's process is not taken",
       {{"/w", "old", codex_sid(1), t}, {"/x", "busy", codex_sid(2), t}},
       {candidate("new", "/w", t + 1)},
       {{"busy", 9}, {"new", 9}},
       {{codex_sid(2), "new"}}},
  };
  for (const auto& c : cases) {
    pin::Claimed claimed;
    // The current threads of all pinned sessions are claimed, so no session can be moved onto
    // another one's thread.
    for (const auto& p : c.pinned) claimed.insert(p.thread);
    EXPECT_EQ(pin::follow_threads(c.pinned, c.candidates, claimed, c.live), c.want) << c.name;
  }
  // The quick check uses the same start window: 10,001 ms early is outside, 10,000 ms is still
  // inside.
  EXPECT_FALSE(pin::may_have_moved({{"/w", "old", codex_sid(1), t}}, {candidate("x", "/w", t - 10'001)}, {}));
  EXPECT_TRUE(pin::may_have_moved({{"/w", "old", codex_sid(1), t}}, {candidate("x", "/w", t - 10'000)}, {}));
}

TEST(CodexPin, ActivityFromTheLastTaskRecord) {
  ombrel_test::TempDir dir;
  const auto home = dir / "codex";
  const auto work = (dir / "w").string();
  fs::create_directories(work);
  // The first line must carry the folder, because the lookups below go by it. The tail holds the
  // task records that decide the activity.
  auto write = [&](int n, const std::string& tail) {
    const auto p = home / "sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + id_of(n) + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << R"({"type":"session_meta","payload":{"session_id":")" << id_of(n) << R"(","cwd":")" << work
                     << R"(","timestamp":"2026-01-01T00:00:00.000Z"}})" << "\n"
                     << tail;
  };
  write(1, R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n"
           R"({"type":"event_msg","payload":{"type":"task_complete"}})" "\n");
  write(2, R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n");
  write(3, "");
  // Built after the three writes, so that the index contains all of them.
  const auto index = cx::RolloutIndex::build(cx::CodexHome{home});
  using A = ombrel_runner::session::Activity;
  // The last task record decides: complete gives Waiting, started gives Working, and a known
  // rollout without one gives Unknown.
  EXPECT_EQ(pin::resolve_codex_state_idx(index, work, id_of(1)), A::Waiting);
  EXPECT_EQ(pin::resolve_codex_state_idx(index, work, id_of(2)), A::Working);
  EXPECT_EQ(pin::resolve_codex_state_idx(index, work, id_of(3)), A::Unknown);
  // A pinned thread the index does not know: none, even with rollouts in its folder.
  EXPECT_EQ(pin::resolve_codex_state_idx(index, work, id_of(4)), std::nullopt);
  // Without a thread id the folder alone selects a rollout. Three qualify, so only the presence of
  // a result is checked.
  EXPECT_TRUE(pin::resolve_codex_state_idx(index, work, std::nullopt).has_value());
  EXPECT_EQ(pin::resolve_codex_state_idx(index, (dir / "none").string(), std::nullopt), std::nullopt);
  // Everything modified since the cutoff is a candidate, in path order.
  EXPECT_EQ(pin::recent_rollouts(index.files, 0).size(), 3u);
}
