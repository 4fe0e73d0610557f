// The files a real Codex CLI (0.169.0, Linux) wrote: a rollout and a prompt
// history, read from the shared test data.
#include <gtest/gtest.h>

#include "claude_state/fixture.hpp"
#include "codex_state/sessions.hpp"

namespace cx = ombrel_codex_state;

namespace {

const cx::CodexHome& real_home() {
  static const cx::CodexHome home{test_support::testdata(test_support::kRealCodex)};
  return home;
}

constexpr std::string_view kSession = "01a26fa3-9186-7ea0-8d49-af7dbd814a3a";

}  // namespace

TEST(RealCodex, RolloutIndexAndMeta) {
  const auto idx = cx::RolloutIndex::build(real_home());
  EXPECT_TRUE(idx.complete);
  ASSERT_EQ(idx.files.size(), 1u);
  const auto* p = idx.by_id(kSession);
  ASSERT_TRUE(p);
  const auto m = cx::read_rollout_meta(*p);
  ASSERT_TRUE(m);
  // The meta line carries both "id" and "session_id"; the id comes from the latter.
  EXPECT_EQ(m->session_id, kSession);
  EXPECT_EQ(m->cwd, "/home/ann/proj");
  EXPECT_EQ(m->started_ms, 1797169326482);  // 2026-12-13T13:42:06.482Z
  EXPECT_FALSE(m->subagent);                // "source": "vscode"
  EXPECT_EQ(m->state, "task_started");      // interrupted: no task_complete followed
  EXPECT_EQ(m->usage, std::nullopt);        // the request never reached the model
  EXPECT_EQ(m->turn_end_ms, 1797169402824);  // the turn_aborted event, 13:43:22.824Z
}

TEST(RealCodex, HistoryAndRecentSessions) {
  const auto prompts = cx::codex_last_prompts(real_home());
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts.at(std::string(kSession)), "hello, list files");
  EXPECT_TRUE(cx::codex_thread_names(real_home()).empty());
  const auto rows = cx::codex_recent_sessions(real_home(), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (cx::RecentSession{std::string(kSession), "/home/ann/proj", "hello, list files", "", "",
                                        1797169402824, 1797169326482, 1, 0}));
}
