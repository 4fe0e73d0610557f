// The files a real Claude Code (2.1.328, Linux) wrote: an instance record, a
// transcript and a prompt history, read from the shared test data.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "claude_state/history.hpp"
#include "claude_state/instances.hpp"
#include "claude_state/jobs.hpp"
#include "claude_state/procinfo.hpp"
#include "claude_state/state.hpp"
#include "claude_state/transcript.hpp"
#include "fixture.hpp"

namespace cs = ombrel_claude_state;

namespace {

const cs::ClaudeHome& real_home() {
  static const cs::ClaudeHome home{test_support::testdata(test_support::kRealClaude)};
  return home;
}

constexpr std::string_view kSession = "6a72f491-a7cc-4bb9-ac80-09d4dab74d4e";

}  // namespace

TEST(RealClaude, InstanceRecord) {
  auto recs = cs::read_instances_in(real_home().dir / "sessions");
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.pid, 32091u);
  EXPECT_EQ(r.session_id, kSession);
  EXPECT_EQ(r.cwd, "/home/ann/proj");
  EXPECT_EQ(r.started_at, 1797169195420);
  EXPECT_EQ(r.updated_at, 1797169381447);
  EXPECT_EQ(r.version, "2.1.328");
  EXPECT_EQ(r.kind, "interactive");
  EXPECT_EQ(r.entrypoint, "cli");
  EXPECT_EQ(r.name, "proj-81");
  EXPECT_EQ(r.name_source, "derived");
  EXPECT_EQ(r.status, "idle");
  EXPECT_FALSE(r.is_busy());
  EXPECT_EQ(r.messaging_socket_path, "/tmp/cc-socks/32091.sock");
  // The start token and pid domain have the forms this machine produces.
  EXPECT_TRUE(cs::procinfo::is_start_token_shape(r.proc_start));
  const auto local = cs::local_pid_domain();
  ASSERT_TRUE(local);
  const std::string shape = R"(linux:[0-9a-f]{32}:pid:\[\d+\])";
  EXPECT_TRUE(RE2::FullMatch(r.pid_domain, shape));
  EXPECT_TRUE(RE2::FullMatch(*local, shape));
  // Written under another machine id: foreign here, local under its own domain.
  if (r.pid_domain != *local) {
    EXPECT_EQ(cs::foreign_instances_with(real_home(), local, std::nullopt).size(), 1u);
    EXPECT_TRUE(cs::live_instances_detailed(real_home(), *local).first.empty());
  }
  EXPECT_TRUE(cs::foreign_instances_with(real_home(), r.pid_domain, std::nullopt).empty());
  // A derived name is no user-given name.
  EXPECT_EQ(cs::user_session_name(real_home(), recs, kSession), std::nullopt);
}

TEST(RealClaude, TranscriptIndexAndMeta) {
  auto idx = cs::TranscriptIndex::build(real_home());
  EXPECT_TRUE(idx.complete);
  const auto* p = idx.by_stem(kSession);
  ASSERT_TRUE(p);
  ASSERT_TRUE(idx.paths_for_cwd("/home/ann/proj"));
  auto m = cs::read_transcript_meta(*p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cwd, "/home/ann/proj");
  EXPECT_EQ(m->version, "2.1.328");
  EXPECT_EQ(m->git_branch, "HEAD");
  EXPECT_EQ(m->custom_title, "");
  EXPECT_EQ(m->ai_title, "");
  // The last record is the synthetic answer that reports the failed request.
  EXPECT_EQ(m->last_type, "api_error_answer");
  EXPECT_EQ(cs::session_state(m->last_type, 1.0), cs::kStateIdle);
  // Its model is "<synthetic>": no turn end, and no usage counted.
  EXPECT_EQ(m->turn_end_ms, std::nullopt);
  EXPECT_EQ(m->context, std::nullopt);
}

TEST(RealClaude, HistoryAndRecentSessions) {
  const auto prompts = cs::last_prompts(real_home());
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts.at(std::string(kSession)), "hello there, list files");
  EXPECT_EQ(cs::ranked_projects(real_home()), (std::vector<std::string>{"/home/ann/proj"}));
  const auto rows = cs::recent_sessions(real_home());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, kSession);
  EXPECT_EQ(rows[0].project, "/home/ann/proj");
  EXPECT_EQ(rows[0].last_prompt, "hello there, list files");
  EXPECT_EQ(rows[0].first_ts, 1797169198179);
  EXPECT_EQ(rows[0].last_ts, 1797169198179);  // no turn end in the transcript
  EXPECT_EQ(rows[0].count, 1u);
  EXPECT_EQ(rows[0].path_style, 0);
}
