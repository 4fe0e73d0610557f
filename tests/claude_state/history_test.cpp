// Claude Code's prompt history and the recent sessions built from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "claude_state/history.hpp"
#include "claude_state/json.hpp"
#include "fixture.hpp"
#include "skip_or_fail.hpp"

namespace cs = ombrel_claude_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// One history line in the object form, with its closing newline; dump() does the escaping of
// quotes and line breaks.
std::string h(std::string_view session, std::int64_t ts, std::string_view display, std::string_view project = "/p") {
  cs::json::Value v = {{"display", display}, {"project", project}, {"sessionId", session}, {"timestamp", ts}};
  return v.dump() + "\n";
}

void set_mtime(const fs::path& p, std::int64_t ms) {
  timespec t[2];
  // Splits milliseconds into seconds and nanoseconds, for access and modification time alike: 1500
  // would give 1 s and 500,000,000 ns.
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

}  // namespace

// Known fields may be missing or null, but a wrong type or a repeated known key makes the line
// unreadable; a repeated unknown key does not. The array form needs exactly four entries in the
// order session, timestamp, project, display.
TEST(HistoryLine, Table) {
  struct Case {
    std::string line;
    bool readable;
  } cases[] = {
      {R"({"display":"x","project":"/p","sessionId":"s","timestamp":5})", true},
      {R"({"timestamp":-5})", true},
      {R"({})", true},
      {R"({"display":null})", true},
      {R"({"timestamp":1.5})", false},
      {R"({"timestamp":9223372036854775808})", false},
      {R"({"sessionId":7})", false},
      {R"({"project":"a","project":"b"})", false},
      {R"({"x":1,"x":2})", true},
      {R"(["s",5,"/p","x"])", true},
      {R"(["s",5,"/p"])", false},
      {R"(["s",5,"/p","x",1])", false},
      {R"(["s","5","/p","x"])", false},
      {R"([null,null,null,null])", true},
      {R"({"timestamp":5} {})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::parse_history_line(c.line).has_value(), c.readable) << c.line;
  auto arr = cs::parse_history_line(R"(["s",5,"/p","x"])");
  // The record's own order is display, project, session, timestamp, unlike the array's.
  EXPECT_EQ(*arr, (cs::HistoryRecord{"x", "/p", "s", 5}));
}

TEST(History, LastPromptsAndRankedProjects) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  // A missing history file gives empty results, not an error.
  EXPECT_TRUE(cs::last_prompts(home).empty());
  EXPECT_TRUE(cs::ranked_projects(home).empty());
  EXPECT_TRUE(cs::recent_sessions(home).empty());
  // Good lines alternate with ones to be passed over: plain garbage, a fractional timestamp, a
  // numeric session id, a repeated project, blanks and an invalid byte. None of them may end the
  // reading. The two with timestamp 99 would come first if they were counted.
  write_file(dir / "history.jsonl",
             h("a", 10, "first") + h("a", 10, "same time, later line") + h("b", 20, "one\ntwo\r\nthree", "/Users/ann/app") +
                 "garbage\n" + R"({"timestamp":1.5,"sessionId":"a","display":"bad"})" "\n" +
                 R"({"sessionId":7,"timestamp":99})" "\n" + R"({"project":"x","project":"y","timestamp":99})" "\n" +
                 h("c", 30, "", "/Users/ann/app/") + R"({"sessionId":"d","timestamp":5,"display":null})" "\n" +
                 h("a", 5, "older") + R"({"sessionId":"","timestamp":50,"display":"nobody"})" "\n" +
                 "   \n\xFF\n");
  const auto prompts = cs::last_prompts(home);
  // Sessions a to d; the empty session id gets no entry although its line is readable.
  EXPECT_EQ(prompts.size(), 4u);
  // At equal timestamps the later line wins, while the line with timestamp 5 is older and changes
  // nothing, even though it stands further down.
  EXPECT_EQ(prompts.at("a"), "same time, later line");
  // A line feed becomes a space and a carriage return stays, so "two\r\nthree" turns into "two\r
  // three".
  EXPECT_EQ(prompts.at("b"), "one two\r three");
  EXPECT_EQ(prompts.at("c"), "");
  EXPECT_EQ(prompts.at("d"), "");
  const auto projects = cs::ranked_projects(home);
  ASSERT_EQ(projects.size(), 3u);
  // Newest use first, with timestamps 30, 20 and 10. Projects are compared as written, so a
  // trailing slash makes a separate entry.
  EXPECT_EQ(projects[0], "/Users/ann/app/");
  EXPECT_EQ(projects[1], "/Users/ann/app");
  EXPECT_EQ(projects[2], "/p");
}

TEST(History, RecentSessionsJoinTranscripts) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  std::string hist;
  hist += h("with-turn-end", 1000, "p1", "/Users/ann");
  hist += h("with-turn-end", 5000, "p2", "");  // a later prompt without project keeps the first
  hist += h("plain", 3000, "x", "C:\\work");
  hist += h("plain", 2000, "earlier", "");
  write_file(dir / "history.jsonl", hist);
  // The folder is named after the project path, with dashes for its slashes.
  const auto t = dir / "projects/-Users-ann/with-turn-end.jsonl";
  write_file(t,
             R"({"type":"custom-title","customTitle":"Mine"})" "\n"
             R"({"type":"ai-title","aiTitle":"Generated"})" "\n"
             R"({"type":"assistant","message":{"model":"m"},"timestamp":"1970-01-01T00:00:09.000Z"})" "\n");
  // Differs from both the last prompt (5000) and the turn end (9000), so the row shows which of
  // the three was used.
  set_mtime(t, 4000);
  const auto rows = cs::recent_sessions(home);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_id, "with-turn-end");
  EXPECT_EQ(rows[0].last_ts, 9000);  // the transcript's turn end, though a later prompt stands in the history
  EXPECT_EQ(rows[0].first_ts, 1000);
  EXPECT_EQ(rows[0].count, 2u);
  EXPECT_EQ(rows[0].project, "/Users/ann");
  EXPECT_EQ(rows[0].last_prompt, "p2");
  EXPECT_EQ(rows[0].custom_title, "Mine");
  EXPECT_EQ(rows[0].ai_title, "Generated");
  EXPECT_EQ(rows[0].path_style, 0);
  // Without a transcript the titles stay empty and the times come from the history: last 3000,
  // first 2000, two prompts. The older line comes second in the file and replaces neither prompt
  // nor project.
  EXPECT_EQ(rows[1], (cs::RecentSession{"plain", "C:\\work", "x", "", "", 3000, 2000, 2, 1}));
  EXPECT_TRUE(cs::recent_sessions(home, 0).empty());
}

TEST(History, RecentSessionsLimit) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  std::string hist;
  // Numbers from 100 to 159, with timestamps rising alongside. The default limit of 50, newest
  // first, thus keeps s159 down to s110.
  for (int i = 0; i < 60; ++i) hist += h("s" + std::to_string(100 + i), 1000 + i, "p");
  write_file(dir / "history.jsonl", hist);
  auto rows = cs::recent_sessions(home);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().session_id, "s159");
  EXPECT_EQ(rows.back().session_id, "s110");
  EXPECT_EQ(cs::recent_sessions(home, 3).size(), 3u);
  // 0 is a path starting with a slash, 1 one with a drive letter, and 2 anything else, the empty
  // path included.
  EXPECT_EQ(cs::path_style_of("work"), 2);
  EXPECT_EQ(cs::path_style_of(""), 2);
  EXPECT_EQ(cs::path_style_of("/Users/ann"), 0);
  EXPECT_EQ(cs::path_style_of("C:\\work"), 1);
}

// jq reads the same records from a history with bad lines mixed in.
TEST(History, AgreesWithJq) {
  OMBREL_REQUIRE_REFERENCE(test_support::have_program("jq"), "jq is not installed");
  TempDir dir;
  std::string hist;
  for (int i = 0; i < 200; ++i) {
    // The quotes and the accented letter make both readers undo escapes and handle UTF-8.
    hist += h("s" + std::to_string(i % 17), 1700000000000 + i * 7, "prompt \"" + std::to_string(i) + "\" \u00e9",
              "/home/ann/p" + std::to_string(i % 5));
  }
  write_file(dir / "history.jsonl", hist);
  // One line per record, tab-separated and in file order. The prompts hold no tabs or line breaks,
  // which -r would print raw.
  const auto out = test_support::run_shell(
      "jq -r 'select(.timestamp != null) | \"\\(.sessionId)\\t\\(.timestamp)\\t\\(.project)\\t\\(.display)\"' " +
      (dir / "history.jsonl").string());
  ASSERT_TRUE(out);
  std::string mine;
  // Built in the same layout as jq's output. All four fields can be dereferenced because h() fills
  // them in, and equality also requires load_history to keep the file's order.
  for (const auto& r : cs::load_history(cs::ClaudeHome{dir.path()}))
    mine += *r.session_id + "\t" + std::to_string(*r.timestamp) + "\t" + *r.project + "\t" + *r.display + "\n";
  EXPECT_EQ(mine, *out);
}
