// The Codex prompt history, thread names and recent sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "claude_state/fixture.hpp"
#include "codex_state/sessions.hpp"

namespace cx = ombrel_codex_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Sets access and modification time alike, to a whole second, so that results in milliseconds can
// be given exactly.
void set_mtime(const fs::path& p, std::int64_t sec) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = sec;
  t[0].tv_nsec = t[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// A rollout under sessions/ with its meta line and optional further lines.
fs::path rollout(const TempDir& dir, const std::string& name, const std::string& id, const std::string& cwd,
                 const std::string& started, const std::string& rest = "") {
  // Values go into the JSON unescaped, so the caller escapes them: "C:\\\\work" in a test is
  // C:\\work in the file and C:\work once parsed. The payload's brace stays open here and is
  // closed when the line is written.
  std::string payload = R"({"session_id":")" + id + "\"";
  // Empty arguments leave the key out altogether, which is how a rollout without folder or start
  // time is made.
  if (!cwd.empty()) payload += R"(,"cwd":")" + cwd + "\"";
  if (!started.empty()) payload += R"(,"timestamp":")" + started + "\"";
  const fs::path p = dir / ("sessions/2025/01/02/" + name);
  write_file(p, R"({"type":"session_meta","payload":)" + payload + "}}\n" + rest);
  return p;
}

}  // namespace

TEST(CodexHistory, LastPrompts) {
  TempDir dir;
  const cx::CodexHome home{dir.path()};
  EXPECT_TRUE(cx::codex_last_prompts(home).empty());
  // The highest ts wins wherever it stands in the file, and on a tie the later line does. Lines
  // with a fractional or missing ts, an empty id or broken JSON are dropped. The second "c" line
  // repeats a key and is dropped as a whole; its ts of 1 would otherwise beat -7.
  write_file(dir / "history.jsonl",
             R"({"session_id":"a","ts":100,"text":"kept"})" "\n"
             R"({"session_id":"a","ts":90,"text":"older"})" "\n"
             R"({"session_id":"b","ts":5,"text":"one"})" "\n"
             R"({"session_id":"b","ts":5,"text":"two\nwords"})" "\n"
             R"({"session_id":"a","ts":1.5,"text":"bad"})" "\n"
             R"({"session_id":"a","text":"no time"})" "\n"
             R"({"session_id":"","ts":500,"text":"nobody"})" "\n"
             R"({"session_id":"c","ts":-7})" "\n"
             R"({"session_id":"c","ts":-8,"ts":1})" "\n"
             "junk\n");
  const auto h = cx::load_codex_history(home);
  EXPECT_EQ(h.size(), 3u);
  // Text, time and number of accepted lines: the lines at 100 and 90 count, the two without a
  // usable time do not.
  EXPECT_EQ(h.at("a"), (cx::HistoryEntry{"kept", 100, 2}));
  // The line break inside the prompt has become a space.
  EXPECT_EQ(h.at("b"), (cx::HistoryEntry{"two words", 5, 2}));
  // A line without text still counts and gives an empty prompt.
  EXPECT_EQ(h.at("c"), (cx::HistoryEntry{"", -7, 1}));
  EXPECT_EQ(cx::codex_last_prompts(home).at("a"), "kept");
}

TEST(CodexHistory, ThreadNames) {
  TempDir dir;
  const cx::CodexHome home{dir.path()};
  // The newest updated_at wins, not the last line, and a name without a time does not replace one
  // that has it. A name of blanks is dropped, but blanks around a real name are kept. The line for
  // "e" gives its id twice and yields neither "e" nor "f".
  write_file(dir / "session_index.jsonl",
             R"({"id":"a","thread_name":"newer","updated_at":"2025-01-02T00:00:00Z"})" "\n"
             R"({"id":"a","thread_name":"older","updated_at":"2025-01-01T00:00:00Z"})" "\n"
             R"({"id":"b","thread_name":"   "})" "\n"
             R"({"id":"c","thread_name":"  spaced  "})" "\n"
             R"({"id":"d","thread_name":"first","updated_at":"2025-01-01T00:00:00Z"})" "\n"
             R"({"id":"d","thread_name":"no time"})" "\n"
             R"({"id":"e","thread_name":"x","id":"f"})" "\n"
             R"({"id":"","thread_name":"nobody"})" "\n");
  const auto names = cx::codex_thread_names(home);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.at("a"), "newer");
  EXPECT_EQ(names.at("c"), "  spaced  ");
  EXPECT_EQ(names.at("d"), "first");
}

TEST(CodexRecent, JoinsRolloutsAndHistory) {
  TempDir dir;
  const cx::CodexHome home{dir.path()};
  // Turn end wins over history and start.
  rollout(dir, "rollout-1.jsonl", "s1", "C:\\\\work", "2025-01-01T00:00:00.000Z",
          R"({"timestamp":"2025-01-03T00:00:00.000Z","type":"event_msg","payload":{"type":"task_complete"}})" "\n");
  // History time next.
  rollout(dir, "rollout-2.jsonl", "s2", "/Users/a", "2025-01-01T00:00:00.000Z");
  // Start time next.
  rollout(dir, "rollout-3.jsonl", "s3", "work", "2025-01-01T00:00:05.000Z");
  // Nothing but the file's time.
  set_mtime(rollout(dir, "rollout-4.jsonl", "s4", "", ""), 1000);
  // Two rollouts of one session: the later is kept, with the earlier start.
  rollout(dir, "rollout-5a.jsonl", "s5", "/a", "2024-06-01T00:00:00.000Z");
  rollout(dir, "rollout-5b.jsonl", "s5", "/b", "2024-07-01T00:00:00.000Z",
          R"({"timestamp":"2024-12-01T00:00:00.000Z","type":"event_msg","payload":{"type":"agent_message"}})" "\n");
  // Has no meta line, so it must add no row: five are expected from the seven files.
  write_file(dir / "sessions/2025/01/02/rollout-bad.jsonl", "not a rollout\n");
  // These times are in seconds, and the rows give milliseconds: 1735776000 becomes 1735776000000.
  write_file(dir / "history.jsonl", R"({"session_id":"s2","ts":1735776000,"text":"hi"})" "\n"
                                    R"({"session_id":"s2","ts":1735775000,"text":"before"})" "\n");
  // Rows come newest first by last activity. The files were all written just now, apart from the
  // one set back, so using the file's time too early would upset this order.
  const auto rows = cx::codex_recent_sessions(home);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (cx::RecentSession{"s1", "C:\\work", "", "", "", 1735862400000, 1735689600000, 1, 1}));
  // Two prompts in the history give the 2 near the end; sessions without history show 1 there.
  EXPECT_EQ(rows[1], (cx::RecentSession{"s2", "/Users/a", "hi", "", "", 1735776000000, 1735689600000, 2, 0}));
  EXPECT_EQ(rows[2], (cx::RecentSession{"s3", "work", "", "", "", 1735689605000, 1735689605000, 1, 2}));
  // Folder and last activity come from the later rollout, the start of June 2024 from the earlier
  // one.
  EXPECT_EQ(rows[3], (cx::RecentSession{"s5", "/b", "", "", "", 1733011200000, 1717200000000, 1, 0}));
  // With no time inside the file, its modification time, 1000 s, serves as both last activity and
  // start.
  EXPECT_EQ(rows[4], (cx::RecentSession{"s4", "", "", "", "", 1000000, 1000000, 1, 2}));
  // Zero means no rows, not no limit.
  EXPECT_TRUE(cx::codex_recent_sessions(home, 0).empty());
  EXPECT_EQ(cx::codex_recent_sessions(home, 2).size(), 2u);
}

// The ids all differ, so no rollouts merge into one row and the limit has to do the cutting.
TEST(CodexRecent, DefaultMaximumIsFifty) {
  TempDir dir;
  for (int i = 0; i < 70; ++i)
    rollout(dir, "rollout-" + std::to_string(i) + ".jsonl", "s" + std::to_string(i), "/w",
            "2025-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60) + ".000Z");
  EXPECT_EQ(cx::codex_recent_sessions(cx::CodexHome{dir.path()}).size(), 50u);
}
