// Following Claude sessions: the decision table, the ancestry walk over made
// and real process tables, and real instance records of a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude_state/instances.hpp"
#include "claude_state/procinfo.hpp"
#include "claude_state/transcript.hpp"
#include "connector/procs.hpp"
#include "runner/monitor/claude_follow.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace follow = ombrel_runner::claude_follow;
namespace procs = ombrel_connector::procs;
namespace cs = ombrel_claude_state;
namespace fs = std::filesystem;

// posix_spawnp takes this as the environment of the processes started below, so they run with the
// test's own variables, PATH among them.
extern char** environ;

namespace {

// The literal holds 35 of the 36 characters of a UUID, so n must be a single digit: 1 ends it in
// 001, while 10 would make it one character too long and leave nothing to dereference.
ombrel_runner::session::SessionId sid(int n) {
  auto id = ombrel_config_common::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
  return *id;
}

// Builds one record of a running agent. Leaving started_at at 0 is fine unless several records
// carry the same conversation id, the one case where the table compares start times.
cs::ClaudeInstance live(std::uint32_t pid, std::string session, std::string start, std::int64_t started_at = 0) {
  cs::ClaudeInstance i;
  i.pid = pid;
  i.session_id = std::move(session);
  i.proc_start = std::move(start);
  i.started_at = started_at;
  return i;
}

// The defaults describe a session whose agent process is not known yet: pid 0 and no start token.
// The braces fill the fields in the order they are declared, so the session's own id goes last
// although it is the first argument.
follow::Followed sess(int n, std::optional<std::string> id, std::int32_t pid = 0,
                      std::optional<std::string> start = std::nullopt, std::optional<std::int32_t> child = std::nullopt) {
  return {std::move(id), pid, std::move(start), child, sid(n)};
}

// A child process killed and reaped by pid at the end of the test.
struct Child {
  // Stays -1 when nothing was started. The destructor relies on that, since kill with -1 would
  // signal every process the user may signal.
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    // The pointers lead into the strings of argv, which live until the constructor returns; the
    // list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
  }
  ~Child() {
    // A test that reaps the child itself must set pid to -1 first, or this would signal a number
    // the system may have given to another process.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Tries at once, then every 10 ms up to 1000 times, so it gives up after about 10 s. A condition
// that already holds costs no sleep.
template <typename F>
bool wait_for(F&& ok) {
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(ClaudeFollow, DecisionTable) {
  // Says that no process is below any other, which leaves the choice between several candidates to
  // their start times alone.
  const auto never = [](std::int32_t, std::int32_t) { return false; };
  struct Case {
    const char* name;
    std::vector<follow::Followed> sessions;
    std::vector<cs::ClaudeInstance> live;
    std::vector<follow::FollowStep> want;
  };
  // Each row holds the sessions, the running instances and the steps expected from them. A pid
  // counts as the same process only together with its start token: in the first row 10 with t10 is
  // still there under another id, so only the id changes. In the tie row 30 and 40 both started at
  // 9, later than 20 at 5, and the last one listed, 40, is taken. A session without a recorded
  // start is never reported lost, as there was no process to lose.
  const std::vector<Case> cases = {
      {"cleared conversation", {sess(1, "old", 10, "t10")}, {live(10, "new", "t10")},
       {{sid(1), follow::NewSessionId{"new"}}}},
      {"unchanged", {sess(1, "new", 10, "t10")}, {live(10, "new", "t10")}, {}},
      {"new id already another session's",
       {sess(1, "old", 10, "t10"), sess(2, "new")}, {live(10, "new", "t10")}, {}},
      {"empty id in the record", {sess(1, "old", 10, "t10")}, {live(10, "", "t10")}, {}},
      {"process ended", {sess(1, "a", 10, "t10")}, {live(20, "b", "t20")}, {{sid(1), follow::Lost{}}}},
      {"ended without a recorded start", {sess(1, "a")}, {live(20, "b", "t20")}, {}},
      {"first sight", {sess(1, "a")}, {live(20, "a", "t20")}, {{sid(1), follow::NewProcess{20, "t20"}}}},
      {"resumed elsewhere", {sess(1, "a", 10, "t10")}, {live(20, "a", "t20")},
       {{sid(1), follow::NewProcess{20, "t20"}}}},
      {"two sessions, one process",
       {sess(1, "a"), sess(2, "a", 5, "t5")}, {live(20, "a", "t20")},
       {{sid(1), follow::NewProcess{20, "t20"}}, {sid(2), follow::Lost{}}}},
      {"empty start is never a candidate", {sess(1, "a")}, {live(20, "a", "")}, {}},
      {"two run it: the later start, the last of a tie",
       {sess(1, "a", 0, std::nullopt, 7)}, {live(20, "a", "t20", 5), live(30, "a", "t30", 9), live(40, "a", "t40", 9)},
       {{sid(1), follow::NewProcess{40, "t40"}}}},
      {"no live instances", {sess(1, "a", 10, "t10")}, {}, {{sid(1), follow::Lost{}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(follow::follow(c.sessions, c.live, never), c.want) << c.name;

  // With two candidates the one below the child wins, whatever its start.
  const auto below_7 = [](std::int32_t anc, std::int32_t pid) { return anc == 7 && pid == 20; };
  // By start time alone 30 would win with 9 against 1; 20 is chosen because it is the only one the
  // predicate puts below the session's child, 7.
  EXPECT_EQ(follow::follow({sess(1, "a", 0, std::nullopt, 7)}, {live(20, "a", "t20", 1), live(30, "a", "t30", 9)}, below_7),
            (std::vector<follow::FollowStep>{{sid(1), follow::NewProcess{20, "t20"}}}));
}

TEST(ProcTable, DescendsStopsOnCyclesAndLongChains) {
  // Maps a pid to its parent. 10 and 11 are each other's parent and 12 is its own, so a walk
  // without a limit would never end there; 13 leads to 0.
  procs::Table t = {{2, {1}}, {3, {2}}, {4, {3}}, {10, {11}}, {11, {10}}, {12, {12}}, {13, {0}}};
  for (std::int32_t p = 100; p < 200; ++p) t[p] = {p + 1};  // 100 → 101 → … → 200
  struct Case {
    std::int32_t ancestor, pid;
    bool want;
  };
  // The walk goes up from pid, so 3 is above 4 but not the reverse, and a pid equal to the
  // ancestor counts even when the table lacks it. On the long chain 163 is 63 steps above 100 and
  // is found; 164, at 64 steps, is beyond the limit.
  const Case cases[] = {{1, 4, true},   {3, 4, true},   {4, 3, false},   {5, 5, true},  {1, 10, false},
                        {1, 12, false}, {1, 13, false}, {1, 99, false},  {163, 100, true}, {164, 100, false},
                        {165, 100, false}, {200, 100, false}};
  for (const auto& c : cases) EXPECT_EQ(procs::descends(t, c.ancestor, c.pid), c.want) << c.ancestor << " " << c.pid;
  EXPECT_TRUE(procs::descends({}, 8, 8));
  EXPECT_FALSE(procs::descends({}, 1, 8));
}

TEST(ProcTable, RealProcessChain) {
  // The ampersand makes sleep a child of the shell instead of letting it take the shell's place,
  // and wait keeps the shell alive as its parent.
  Child shell({"sh", "-c", "sleep 30 & wait"});
  ASSERT_GT(shell.pid, 0);
  std::int32_t sleeper = 0;
  // The shell needs a moment to start its child, so the real process table is read again until
  // some process names the shell as parent.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [pid, proc] : procs::table())
      if (proc.parent == shell.pid) sleeper = pid;
    return sleeper != 0;
  }));
  // The chain is sleep, shell, this test: one step up to the shell, two to the test, and nothing
  // in the other direction.
  EXPECT_TRUE(follow::descends_from(shell.pid, sleeper));
  EXPECT_TRUE(follow::descends_from(::getpid(), sleeper));
  EXPECT_FALSE(follow::descends_from(sleeper, shell.pid));
  ::kill(sleeper, SIGKILL);
}

TEST(ClaudeFollow, RealRecordOfAChildIsFollowed) {
  const fs::path real = fs::path(ombrel_test::testdata_dir()) / "agents/claude-code-2.1.328-linux";
  if (!fs::exists(real / "sessions/32091.json")) GTEST_SKIP() << "the real Claude Code files are not in tests/data";
  ombrel_test::TempDir dir;
  const fs::path home = dir / "claude";
  fs::create_directories(home / "sessions");
  // Only the transcripts are copied. The sessions folder starts empty, so the record written below
  // is the single instance found.
  fs::copy(real / "projects", home / "projects", fs::copy_options::recursive);

  // Any long-lived process will do as the agent: the code under test looks at its pid and start
  // token, not at its program.
  Child agent({"sleep", "600"});
  ASSERT_GT(agent.pid, 0);
  std::optional<std::string> token;
  ASSERT_TRUE(wait_for([&] { return (token = cs::procinfo::start_token(static_cast<std::uint32_t>(agent.pid))).has_value(); }));

  nlohmann::json record;
  std::ifstream(real / "sessions/32091.json") >> record;
  // These three fields tie a record to one process on one machine. They are replaced with the
  // child's values; the rest stays as in the real record.
  record["pid"] = agent.pid;
  record["procStart"] = *token;
  record["pidDomain"] = cs::procinfo::local_pid_domain();
  const auto path = home / "sessions" / (std::to_string(agent.pid) + ".json");
  // The temporary stream is closed at the end of the statement, so the whole record is on disk
  // before the next scan reads it.
  auto write = [&] { std::ofstream(path) << record.dump(); };
  write();

  const cs::ClaudeHome claude{home};
  auto instances = cs::live_instances(claude);
  ASSERT_EQ(instances.size(), 1u);
  const std::string first_id = record["sessionId"];
  EXPECT_EQ(instances[0].session_id, first_id);
  // The copied transcripts must include one named after the record's session id, so that record
  // and transcript belong together.
  ASSERT_NE(cs::TranscriptIndex::build(claude).by_stem(first_id), nullptr);

  // First sight: the process is identified.
  auto s = sess(1, first_id, 0, std::nullopt, agent.pid);
  auto steps = follow::follow({s}, instances, follow::descends_from);
  ASSERT_EQ(steps, (std::vector<follow::FollowStep>{{sid(1), follow::NewProcess{agent.pid, *token}}}));
  // follow only returns steps. The test applies each one to s by hand, so the next call starts
  // from what the last one reported.
  s.agent_pid = agent.pid;
  s.agent_proc_start = *token;

  // /clear: the same process rewrites its record under a new id, once.
  record["sessionId"] = "11111111-2222-4333-8444-555555555555";
  write();
  steps = follow::follow({s}, cs::live_instances(claude), follow::descends_from);
  ASSERT_EQ(steps, (std::vector<follow::FollowStep>{{sid(1), follow::NewSessionId{"11111111-2222-4333-8444-555555555555"}}}));
  s.agent_session_id = "11111111-2222-4333-8444-555555555555";
  // With the new id stored in the session, the same record gives no step: a change is reported
  // once.
  EXPECT_TRUE(follow::follow({s}, cs::live_instances(claude), follow::descends_from).empty());

  // The process ends: lost.
  ::kill(agent.pid, SIGKILL);
  ::waitpid(agent.pid, nullptr, 0);
  // The child is already reaped, so its destructor must leave the number alone.
  agent.pid = -1;
  // The record file is still in the sessions folder; the session is lost because the scan no
  // longer counts its dead process as live.
  EXPECT_EQ(follow::follow({s}, cs::live_instances(claude), follow::descends_from),
            (std::vector<follow::FollowStep>{{sid(1), follow::Lost{}}}));
}
