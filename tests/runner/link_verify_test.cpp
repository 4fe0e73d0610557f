// The judgement of a session link's introduction, on facts built by hand:
// which rule decides, in their order, and the helpers that name processes.
#include <functional>

#include <gtest/gtest.h>

#include "runner/endpoint/link/verify.hpp"

namespace ombrel_runner::endpoint::verify {
namespace {

// Judges hand-made process facts, so no real process is looked at and each pid is just a map key.
// base() supplies facts that judge accepts, and a case changes its own fresh copy before the
// verdict is compared. The last two tests cover how far the walk up the parents goes and how
// program names, command lines and start times are read.
session::SessionId sid(int n) {
  session::SessionId id{};
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// session child 10 (sh) → 20 (claude, the agent) → 30 (the connector).
Facts base() {
  Facts f;
  f.connector = "/opt/app/ov-connector";
  f.exe = "/opt/app/ov-connector";
  // An entry reads pid → {parent pid, program name}, so going up from 30 passes 20, 10 and 1.
  f.table = {{10, {1, "sh"}}, {20, {10, "claude"}}, {30, {20, "ov-connector"}}, {1, {0, "init"}}};
  // Start values grow down the tree, because a parent has to be older than its child. The case
  // that sets 20 to 400 breaks this against the connector's 300.
  f.starts = {{1, 1}, {10, 100}, {20, 200}, {30, 300}};
  f.command_lines = {{20, "claude --session-id S1"}};
  ombrel_claude_state::ClaudeInstance inst;
  inst.pid = 20;
  inst.session_id = "S1";
  inst.proc_start = "200";
  f.instances = {inst};
  // Equal to proc_start above, which ties the registry record to the living parent. With both
  // missing the link is still accepted, but the last field of Verified turns false.
  f.parent_token = "200";
  f.sessions = {{sid(1), 10}};
  return f;
}

TEST(LinkVerify, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Facts&)> change;
    Verdict want;
  };
  const Case cases[] = {
      {"verified", [](Facts&) {}, Verified{sid(1), 20, true}},
      {"no procStart: claimed",
       [](Facts& f) {
         f.instances[0].proc_start.clear();
         f.parent_token.reset();
       },
       Verified{sid(1), 20, false}},
      {"another program", [](Facts& f) { f.exe = "/tmp/ov-connector (deleted)"; }, Refused{"not this runner's connector"}},
      {"no connector", [](Facts& f) { f.connector.reset(); }, Refused{"not this runner's connector"}},
      {"not in the table", [](Facts& f) { f.table.erase(30); }, Refused{"not started by claude"}},
      {"parent not claude",
       [](Facts& f) {
         f.table[20].name = "node";
         // This command line would pass runs_script, yet the connector's direct parent is refused.
         // A script under node counts as claude only further up, as in the claude.js case below.
         f.command_lines[20] = "node /usr/lib/claude.js";
       },
       Refused{"not started by claude"}},
      {"parent younger than the connector", [](Facts& f) { f.starts[20] = 400; }, Refused{"not started by claude"}},
      {"no record", [](Facts& f) { f.instances.clear(); }, NotYet{"claude has no registry record yet"}},
      {"another process's record", [](Facts& f) { f.parent_token = "201"; }, Refused{"the registry record is another process's"}},
      {"other session", [](Facts& f) { f.instances[0].session_id = "S2"; }, NotYet{"claude's registry has session S2"}},
      {"inside another claude",
       [](Facts& f) {
         // 10 (sh, the session child) → 15 (claude, another session's agent) → 17 (bash) → 20.
         f.table[15] = {10, "claude"};
         f.table[17] = {15, "bash"};
         f.table[20].parent = 17;
         // 150 and 170 lie between the starts of 10 (100) and 20 (200), so the parents stay older
         // than their children and the second claude alone causes the refusal.
         f.starts[15] = 150;
         f.starts[17] = 170;
       },
       Refused{"a claude started inside another claude session"}},
      {"claude.js under node above a shell",
       [](Facts& f) {
         f.table[15] = {10, "node"};
         f.table[17] = {15, "sh"};
         f.table[20].parent = 17;
         f.starts[15] = 150;
         f.starts[17] = 170;
         f.command_lines[15] = "node /usr/lib/node_modules/x/claude.js";
       },
       Refused{"a claude started inside another claude session"}},
      {"codex above", [](Facts& f) { f.table[10].name = "codex"; f.sessions = {{sid(1), 1}}; },
       Refused{"a claude started inside another claude session"}},
      {"not a session", [](Facts& f) { f.sessions = {{sid(2), 99}}; }, Refused{"not a session of this runner"}},
  };
  for (const auto& c : cases) {
    Facts f = base();
    c.change(f);
    EXPECT_EQ(judge(f, 30, "S1"), c.want) << c.name;
  }
}

TEST(LinkVerify, TheWalkTakesAtMost16Rounds) {
  // The agent 20 sits below a chain of plain shells 100, 101, …; the session
  // child is k levels above the agent.
  for (int k : {15, 16}) {
    Facts f = base();
    std::int32_t below = 20;
    for (int i = 0; i < k; ++i) {
      const std::int32_t up = 100 + i;
      f.table[below].parent = up;
      // Parent 1 is provisional: the next pass points this shell at the one above it.
      f.table[up] = {1, "sh"};
      f.starts[up] = 50;
      below = up;
    }
    f.sessions = {{sid(1), below}};
    const Verdict want = k < 16 ? Verdict{Verified{sid(1), 20, true}} : Verdict{Refused{"not a session of this runner"}};
    EXPECT_EQ(judge(f, 30, "S1"), want) << k;
  }
}

TEST(LinkVerify, Names) {
  // The folder goes with either kind of slash, letters become lower case, and just one .exe is
  // removed.
  const std::pair<const char*, const char*> programs[] = {
      {"/usr/bin/Claude", "claude"}, {"C:\\x\\CODEX.EXE", "codex"}, {"node", "node"}, {"a.exe.exe", "a.exe"}};
  for (const auto& [in, out] : programs) EXPECT_EQ(program_name(in), out) << in;
  EXPECT_TRUE(runs_script("node /a/claude.js --x", "claude"));
  EXPECT_TRUE(runs_script("node '/a/b/claude'", "claude"));
  EXPECT_FALSE(runs_script("claude --x", "claude"));  // the first piece does not count
  EXPECT_FALSE(runs_script("node /a/claude.mjs", "claude"));

  Facts f = base();
  f.table[40] = {1, "node"};
  // The file name cli.js says nothing, so the package folder has to identify the agent, whatever
  // its case or slashes.
  f.command_lines[40] = "node C:\\npm\\@Anthropic-AI\\claude-code\\cli.js";
  f.table[41] = {1, "node"};
  f.command_lines[41] = "node /usr/lib/@openai/codex/bin.js";
  f.table[42] = {1, "node"};
  EXPECT_EQ(agent_kind(f, 20), "claude");
  EXPECT_EQ(agent_kind(f, 40), "claude");
  EXPECT_EQ(agent_kind(f, 41), "codex");
  EXPECT_EQ(agent_kind(f, 42), std::nullopt);
  EXPECT_EQ(agent_kind(f, 10), std::nullopt);
  EXPECT_TRUE(started_after(f, 10, 20));
  EXPECT_FALSE(started_after(f, 20, 10));
  // 42 has no start value, and an unknown start never counts as later.
  EXPECT_FALSE(started_after(f, 10, 42));
}

}  // namespace
}  // namespace ombrel_runner::endpoint::verify
