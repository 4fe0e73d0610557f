// The monitor's scan over hand-written agent files in a temporary home: a
// Claude session's activity from its transcript, instance records and the
// user's last interrupt; the choice of transcript by folder; and the
// readings of Codex and Claude sessions.
#include <gtest/gtest.h>

#include <fstream>

#include "runner/monitor/claude_monitor.hpp"
#include "temp_dir.hpp"

namespace mon = ombrel_runner::claude_monitor;
namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel_runner::session::Activity;

namespace {

// Puts `text` at `p`, making the folders above it first; a file already there is replaced whole.
// Binary mode keeps each "\n" a single byte.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr std::int64_t kT = 1'800'000'000;  // the transcripts' modification time, seconds

void set_mtime(const fs::path& p, std::int64_t sec) {
  // last_write_time takes file_clock, whose epoch need not be the Unix one, so the seconds are
  // converted and not passed on as they are.
  const auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sec)));
  fs::last_write_time(p, at);
}

// Makes the line that ends a transcript and so settles its activity. "text" gives a user message,
// which the table below expects to read as Working; any other word becomes the subtype of a system
// record, so "turn_duration" yields a system line with that subtype. The cwd is "/w" in both
// forms.
std::string line_of_type(const std::string& last) {
  if (last == "text") return R"({"type":"user","cwd":"/w","message":{"content":[{"type":"text","text":"go"}]}})" "\n";
  return R"({"type":"system","cwd":"/w","subtype":")" + last + "\"}\n";
}

// Files a transcript under the slug of `cwd`, with the session id as the file's stem, so that it
// can be found by id and by folder. The title line comes first and the activity line last.
fs::path transcript(const fs::path& home, const std::string& id, const std::string& last, std::int64_t mtime,
                    const std::string& cwd = "/w", const std::string& title = "Title") {
  const auto p = home / "projects" / *cs::project_slug(cwd) / (id + ".jsonl");
  // An empty title still writes a customTitle, only with nothing in it; the "untitled" case needs
  // this to fall back to the instance's name.
  write(p, R"({"type":"custom-title","customTitle":")" + title + R"(","cwd":")" + cwd + "\"}\n" + line_of_type(last));
  // Must follow the write, which would otherwise leave the present time on the file.
  set_mtime(p, mtime);
  return p;
}

// The pid of 100 needs no process behind it: the table hands these records straight to the
// resolver.
cs::ClaudeInstance instance(std::string id, std::string status, std::string name = "inst-name") {
  cs::ClaudeInstance i;
  i.pid = 100;
  i.session_id = std::move(id);
  i.status = std::move(status);
  i.name = std::move(name);
  return i;
}

mon::Clock::time_point at(std::int64_t sec) { return mon::Clock::time_point(std::chrono::seconds(sec)); }

}  // namespace

// Runs each case against one index of four transcripts, all modified at kT, so that only the
// clock, the interrupt and the live instances differ between cases that share an id.
TEST(MonitorScan, ClaudeActivityTable) {
  ombrel_test::TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  transcript(home.dir, "idle", "turn_duration", kT);
  transcript(home.dir, "busy", "text", kT);
  transcript(home.dir, "compact", "compact_boundary", kT);
  transcript(home.dir, "untitled", "turn_duration", kT, "/w", "");
  const auto index = cs::TranscriptIndex::build(home);
  // Five seconds either side of the write. With `now` at kT + 10 both interrupts lie in the past,
  // so what differs is only their order relative to the transcript.
  const auto before = std::optional(std::chrono::nanoseconds(std::chrono::seconds(kT - 5)));
  const auto after = std::optional(std::chrono::nanoseconds(std::chrono::seconds(kT + 5)));

  struct Case {
    const char* name;
    std::string id;
    std::int64_t now;
    std::optional<std::chrono::nanoseconds> interrupt;
    std::vector<cs::ClaudeInstance> live;
    // In order: title, whether the transcript ends at a compaction, a number that tells how the
    // interrupt bore on the result, and the activity. The busy transcript at kT + 10 with an
    // interrupt at kT + 5 expects 1 and Waiting; with no interrupt it expects 0 and Working.
    mon::MetaStatus want;
  };
  const std::vector<Case> cases = {
      {"idle record, interrupt before the write", "idle", kT + 10, before, {}, {"Title", false, 2, Activity::Waiting}},
      {"idle record, no interrupt", "idle", kT + 10, std::nullopt, {}, {"Title", false, 0, Activity::Waiting}},
      {"working, interrupt after the write", "busy", kT + 10, after, {}, {"Title", false, 1, Activity::Waiting}},
      {"working, no interrupt", "busy", kT + 10, std::nullopt, {}, {"Title", false, 0, Activity::Working}},
      {"working but 900 s old, interrupt before", "busy", kT + 900, before, {}, {"Title", false, 2, Activity::Waiting}},
      {"working but 900 s old, interrupt after", "busy", kT + 900, after, {}, {"Title", false, 0, Activity::Waiting}},
      {"instance IDLE settles it", "busy", kT + 10, after, {instance("busy", "IDLE")},
       {"Title", false, 0, Activity::Waiting}},
      {"instance busy, no title: the instance's name", "untitled", kT + 10, std::nullopt,
       {instance("untitled", "busy")}, {"inst-name", false, 0, Activity::Working}},
      {"instance waiting: the transcript decides", "busy", kT + 10, std::nullopt, {instance("busy", "waiting")},
       {"Title", false, 0, Activity::Working}},
      {"only the first instance of the id counts", "busy", kT + 10, std::nullopt,
       {instance("busy", "waiting"), instance("busy", "idle")}, {"Title", false, 0, Activity::Working}},
      {"compaction boundary", "compact", kT + 10, std::nullopt, {}, {"Title", true, 0, Activity::Waiting}},
  };
  for (const auto& c : cases) {
    auto got = mon::resolve_meta_status_compacted(index, c.live, "/w", c.id, at(c.now), c.interrupt);
    // Stops before the dereference below when nothing was resolved.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An unknown id gives no result even though "/w" has four transcripts: the lookup does not fall
  // back to the folder.
  EXPECT_FALSE(mon::resolve_meta_status_compacted(index, {}, "/w", "unknown-id", at(kT), std::nullopt));
}

// Three files share the project folder of "/w". By time alone c (kT + 50) would win over b (kT +
// 20) and a (kT); c records "/x" as its cwd, so b is expected.
TEST(MonitorScan, FolderLookupTakesTheNewestOfTheSameFolder) {
  ombrel_test::TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  transcript(home.dir, "a", "text", kT, "/w", "older");
  transcript(home.dir, "b", "text", kT + 20, "/w", "newest");
  // Filed under the folder's project but recorded elsewhere: not the folder's.
  const auto odd = home.dir / "projects" / *cs::project_slug("/w") / "c.jsonl";
  write(odd, R"({"type":"custom-title","customTitle":"elsewhere","cwd":"/x"})" "\n");
  // Newest of the three on purpose: a choice that trusted the project folder alone would return
  // "elsewhere".
  set_mtime(odd, kT + 50);
  auto index = cs::TranscriptIndex::build(home);
  auto got = mon::resolve_meta(index, std::string("/w"), std::nullopt, at(kT + 30));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "newest");

  // A tie: the first candidate in index order stays.
  transcript(home.dir, "d", "text", kT + 20, "/w", "tied");
  // Built again because d was written after the first index was made.
  index = cs::TranscriptIndex::build(home);
  // The test does not assume which of b and d the index lists first; it reads the order from the
  // index and derives the title from it. With candidates a, d, b the loop passes over a, stops at
  // d and expects "tied".
  std::string first_of_tie;
  const auto candidates = index.paths_for_cwd("/w");
  ASSERT_TRUE(candidates);
  for (const auto* p : *candidates) {
    const auto stem = p->stem().string();
    if (stem == "b" || stem == "d") {
      first_of_tie = stem == "b" ? "newest" : "tied";
      break;
    }
  }
  got = mon::resolve_meta(index, std::string("/w"), std::nullopt, at(kT + 30));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, first_of_tie);
  EXPECT_FALSE(mon::resolve_meta(index, std::string("/nothing-here"), std::nullopt, at(kT)));
}

// Scans three sessions in one request: a Codex one without a folder, the same one with a folder,
// and a Claude one. Readings come back in the order of the request, which is why they are checked
// by index.
TEST(MonitorScan, ReadingsOfCodexAndClaudeSessions) {
  ombrel_test::TempDir dir;
  const cs::ClaudeHome claude{dir.path() / "claude"};
  const cx::CodexHome codex{dir.path() / "codex"};
  transcript(claude.dir, "claude-1", "turn_duration", kT);
  // A name marked as the user's own must win over the transcript's title, which is "Title" here.
  write(claude.dir / "jobs" / "claude" / "state.json", R"({"name":"my own name","nameSource":"user"})");
  // Inside the raw string the \n is a JSON escape, so the prompt holds a real line break; the
  // reading is expected to show it as a space, "first prompt".
  write(claude.dir / "history.jsonl",
        R"({"display":"first\nprompt","timestamp":1,"project":"/w","sessionId":"claude-1"})" "\n");
  write(codex.dir / "history.jsonl", R"({"session_id":"thread-9","ts":5,"text":"codex prompt"})" "\n");
  write(codex.dir / "session_index.jsonl",
        R"({"id":"thread-9","thread_name":"Codex thread","updated_at":"2026-01-01T00:00:00Z"})" "\n");

  mon::ScanRequest rq;
  rq.claude = claude;
  rq.codex = codex;
  rq.claude_on = rq.codex_on = true;
  mon::ScanInput codex_no_cwd;
  codex_no_cwd.is_codex = true;
  codex_no_cwd.agent_session_id = "thread-9";
  // A copy that differs only in its folder, so the gap between the first two readings comes from
  // the folder alone.
  mon::ScanInput codex_unknown_thread = codex_no_cwd;
  codex_unknown_thread.cwd = "/w";
  mon::ScanInput claude_session;
  claude_session.cwd = "/w";
  claude_session.agent_session_id = "claude-1";
  rq.sessions = {codex_no_cwd, codex_unknown_thread, claude_session};

  ombrel_runner::context::Readings readings;
  ombrel_runner::context::SettingsCache settings;
  ombrel_runner::claude_prompts::PromptCache prompts;
  ombrel_runner::codex_live::CodexLive live;
  const mon::ScanParts parts{{readings, settings}, prompts, live, [](std::int32_t, std::int32_t) { return false; }};
  const auto result = mon::scan_sessions(rq, parts);
  ASSERT_EQ(result.readings.size(), 3u);
  EXPECT_EQ(result.readings[0], mon::SessionReading{}) << "no folder: nothing is looked at";

  const auto& cx_r = result.readings[1];
  // The Codex home holds a history and a thread index but no rollout, so there is no record of a
  // turn to read; Running is what is expected then.
  EXPECT_EQ(cx_r.activity, Activity::Running);
  EXPECT_EQ(cx_r.name, "Codex thread");
  EXPECT_EQ(cx_r.prompt, "codex prompt");

  const auto& cl = result.readings[2];
  EXPECT_EQ(cl.activity, Activity::Waiting);
  EXPECT_EQ(cl.name, "my own name");
  EXPECT_EQ(cl.prompt, "first prompt");
  EXPECT_FALSE(cl.waiting);
  // Each session already carries a conversation id, and the scan proposes no other for any of
  // them.
  EXPECT_TRUE(result.pins.empty());
  EXPECT_TRUE(result.follows.empty());
}
