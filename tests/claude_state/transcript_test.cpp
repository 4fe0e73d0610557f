// Transcript index and transcript meta, on real files in a temporary
// configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "claude_state/json.hpp"

#include "claude_state/state.hpp"
#include "claude_state/transcript.hpp"
#include "claude_state/turn_end.hpp"
#include "fixture.hpp"
#include "skip_or_fail.hpp"

namespace cs = ombrel_claude_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Lines up to exactly `size` bytes: `first` (ending in "\n"), filler, `last`.
std::string exact(std::size_t size, std::string_view first, std::string_view last) {
  std::string s(first);
  const std::string filler = R"({"type":"progress","data":")";
  // The bytes still missing between `s` and `last` are filled line by line. For 262,144 bytes with
  // the 28-byte first and 29-byte last line of the boundary test, 262,087 are missing: 65 lines of
  // 4,030 bytes, then one of 137 bytes with 107 x. If `first` and `last` alone exceed `size`,
  // nothing is added and the result is longer than asked.
  while (s.size() + last.size() < size) {
    const std::size_t room = size - s.size() - last.size();
    // A filler line needs 27 bytes to open and 3 to close. With fewer than 30 left none fits, so
    // spaces and a line feed use up the rest exactly; room is at least 1 here, so room - 1 cannot
    // wrap around.
    if (room < filler.size() + 3) {
      s.append(room - 1, ' ').push_back('\n');
      break;
    }
    s.append(filler).append(std::min<std::size_t>(room - filler.size() - 3, 4000), 'x').append("\"}\n");
  }
  s.append(last);
  return s;
}

}  // namespace

// The expected values come from different lines, because the last match of each key counts on its
// own and an older line still supplies what a newer one lacks.
TEST(TranscriptMeta, ReadsTheFieldsOfTheTail) {
  TempDir dir;
  const auto p = dir / "projects/-home-ann-app/s1.jsonl";
  write_file(p,
             R"({"type":"user","cwd":"/old","version":"2.0.0","gitBranch":"main","message":{"content":"q"},"uuid":"u1","timestamp":"2025-01-01T00:00:00.000Z"})"
             "\n"
             R"({"type":"custom-title","customTitle":"first"})"
             "\n"
             R"({"type":"custom-title","customTitle":"Bell\u0007 and\ttab"})"
             "\n"
             R"({"type":"ai-title","aiTitle":"A title"})"
             "\n"
             R"({"type":"user","cwd":"C:\\Work\\App","version":"2.1.3-beta","gitBranch":"feat/x","message":{"content":"q"},"uuid":"u2","timestamp":"2025-01-01T00:00:01.000Z"})"
             "\n"
             R"({"type":"assistant","uuid":"a1","parentUuid":"u2","timestamp":"2025-01-01T00:00:09.000Z","message":{"model":"opus","usage":{"input_tokens":5,"cache_read_input_tokens":10,"cache_creation_input_tokens":0},"content":[{"type":"tool_use"}]}})"
             "\n");
  auto m = cs::read_transcript_meta(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cwd, "C:\\Work\\App");
  // The later of the two titles wins. Its escapes are decoded first and the resulting control
  // characters dropped, which is why "and" and "tab" run together.
  EXPECT_EQ(m->custom_title, "Bell andtab");
  EXPECT_EQ(m->ai_title, "A title");
  EXPECT_EQ(m->version, "2.0.0");  // the pre-release value does not match
  EXPECT_EQ(m->git_branch, "feat/x");
  // The last "type" in the text is that of the content block, not the "assistant" of the line
  // around it.
  EXPECT_EQ(m->last_type, "tool_use");
  // 2025-01-01T00:00:00Z is 1,735,689,600 s; the assistant line is stamped nine seconds later, and
  // the value is in milliseconds.
  EXPECT_EQ(m->turn_end_ms, 1735689609000);
  ASSERT_TRUE(m->context);
  // 5 input tokens, 10 read from the cache and 0 written to it.
  EXPECT_EQ(m->context->used_tokens, 15u);
  EXPECT_EQ(m->context->model, "opus");
  ASSERT_TRUE(m->modified);
  EXPECT_FALSE(cs::read_transcript_meta(dir / "projects/none.jsonl"));
  // Ending in a tool call, the session works until 900 s have passed.
  EXPECT_EQ(cs::session_state(m->last_type, 899.0), cs::kStateWorking);
  EXPECT_EQ(cs::session_state(m->last_type, 900.0), cs::kStateIdle);
}

TEST(TranscriptMeta, InvalidUtf8IsReplacedNeverFatal) {
  TempDir dir;
  const auto p = dir / "bad.jsonl";
  // The literals are split after \xFF because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  write_file(p, "\xFF\xFE garbage \xC0\n"
                "{\"type\":\"user\",\"cwd\":\"/a\xFF" "b\",\"message\":{\"content\":\"x\"}}\n"
                "{\"type\":\"assistant\",\"aiTitle\":\"t\xE2\x82\",\"message\":{\"content\":[{\"type\":\"text\"}]}}\n");
  auto m = cs::read_transcript_meta(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cwd, "/a\xEF\xBF\xBD" "b");
  // The two bytes of a cut-off three-byte sequence become one replacement character, not two.
  EXPECT_EQ(m->ai_title, "t\xEF\xBF\xBD");
  EXPECT_EQ(m->last_type, "text");
}

TEST(TranscriptMeta, TailBoundaryAtExactSizes) {
  TempDir dir;
  const std::string first = R"({"type":"x","cwd":"/first"})" "\n";
  const std::string last = R"({"type":"y","gitBranch":"b"})" "\n";
  struct Case {
    std::size_t size;
    // The tail is 262,144 bytes long. A file of just that size is read from its start and keeps
    // the cwd of its first line. One byte more puts the start of the tail inside that line, so its
    // remainder is dropped and the cwd is lost, while the branch in the last line is found at
    // every size.
    std::string cwd;
  } cases[] = {{262'144, "/first"}, {262'145, ""}, {300'000, ""}, {700'000, ""}};
  for (const auto& c : cases) {
    const auto p = dir / ("s" + std::to_string(c.size) + ".jsonl");
    const std::string body = exact(c.size, first, last);
    ASSERT_EQ(body.size(), c.size);
    write_file(p, body);
    auto m = cs::read_transcript_meta(p);
    ASSERT_TRUE(m) << c.size;
    EXPECT_EQ(m->cwd, c.cwd) << c.size;
    EXPECT_EQ(m->git_branch, "b") << c.size;
  }
  // 262,145 bytes whose first line ends at byte 1: the tail starts inside it
  // and keeps the rest. A tail without any line feed is used whole.
  const auto p = dir / "one-line.jsonl";
  // The file has 300,012 bytes, so the tail starts at offset 37,868, among the spaces and far
  // behind the cwd.
  write_file(p, std::string(R"({"cwd":"/a")") + std::string(300'000, ' ') + "}");
  auto m = cs::read_transcript_meta(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cwd, "");
}

TEST(TranscriptMeta, CacheKeyFollowsSizeAndModificationTime) {
  TempDir dir;
  const auto p = dir / "c.jsonl";
  write_file(p, R"({"type":"x","aiTitle":"one"})" "\n");
  ASSERT_EQ(cs::read_transcript_meta(p)->ai_title, "one");
  // Same size, same time: the cached value is answered.
  struct ::stat st {};
  // The times are taken before the rewrite, which would otherwise replace the modification time
  // that the cached entry was stored under.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  write_file(p, R"({"type":"x","aiTitle":"two"})" "\n");
  timespec times[2] = {st.st_atim, st.st_mtim};
  // "one" and "two" are equally long, so with the old times put back, to the nanosecond, neither
  // part of the key shows the new content.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(cs::read_transcript_meta(p)->ai_title, "one");
  // A new modification time without a change of size misses the cache.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(cs::read_transcript_meta(p)->ai_title, "two");
  // Appending a line changes the size.
  test_support::append_file(p, R"({"type":"x","aiTitle":"three"})" "\n");
  EXPECT_EQ(cs::read_transcript_meta(p)->ai_title, "three");
  // The same file named another way is the same cache entry.
  const auto alias = dir.path().string() + "//./c.jsonl";
  EXPECT_EQ(cs::read_transcript_meta(alias)->ai_title, "three");
}

TEST(TranscriptMeta, FifoNamedLikeATranscriptDoesNotBlock) {
  TempDir dir;
  const auto p = dir / "f.jsonl";
  // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_FALSE(cs::read_transcript_meta(p));
}

TEST(LastCapture, DecodesLikeJsonWithRawFallback) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"("cwd":"C:\\Work")", "C:\\Work"},
      {R"("cwd":"a\qb")", "a\\qb"},  // unknown escape: raw
      {R"("cwd":"\u00e9\n")", "\xC3\xA9\n"},
      {R"("cwd":"x" "cwd":"y")", "y"},
      {R"("cwd":"x"cwd":"y")", "x"},  // non-overlapping: the second key starts inside the first match
      {R"(no match)", ""},
      {"\"cwd\":\"a\\\nb\"", ""},  // a backslash before a line feed does not match
      {R"("cwd":"\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("cwd":"\ud83d")", "\\ud83d"},
  };
  // Decoding is all or nothing: one bad escape or a lone surrogate returns the whole captured text
  // as it stands, with its backslashes.
  for (const auto& c : cases) EXPECT_EQ(cs::last_capture(cs::cwd_pattern(), c.text), c.want) << c.text;
  // The version pattern wants the closing quote right behind the number, so a pre-release value is
  // passed over and the earlier plain one is found.
  EXPECT_EQ(cs::last_capture(cs::version_pattern(), R"("version":"1.2.3" "version":"1.2.3-beta")"), "1.2.3");
  EXPECT_EQ(cs::last_capture(cs::version_pattern(), R"("version":"1.2.3-beta")"), "");
  // U+0085 is a control character although it takes two bytes in UTF-8, so it is dropped with the
  // bell and the tab; the no-break space U+00A0 stays.
  EXPECT_EQ(cs::strip_controls("a\x07" "b\tc\xC2\x85" "d\xC2\xA0" "e"), "abcd\xC2\xA0" "e");
}

// Python's json.loads decodes the captured string content the same way.
TEST(LastCapture, AgreesWithPythonJsonLoads) {
  OMBREL_REQUIRE_REFERENCE(test_support::have_program("python3"), "python3 is not installed");
  // Each entry becomes one input line and so may not hold a raw line feed. A lone surrogate does
  // not belong here either: json.loads accepts it, but the script's encode, which stands outside
  // the try, would then raise.
  const std::vector<std::string> contents = {
      R"(plain)", R"(C:\\Users\\Me)", R"(tab\there)", R"(\u00e9\u4e2d\ud83d\ude00)", R"(quote \" inside)",
      R"(\/slash\b\f\r\n)", R"(bad \x escape)", R"(a\u12)", "raw\x01" "control"};
  TempDir dir;
  // The script prints its results in hex because a decoded value may itself contain line breaks,
  // which would upset the pairing of output lines with entries.
  std::string script = "import json,sys\nfor line in open(sys.argv[1], encoding='utf-8'):\n"
                       "    s=line.rstrip('\\n')\n"
                       "    try: out=json.loads('\"'+s+'\"')\n"
                       "    except Exception: out=s\n"
                       "    sys.stdout.write(out.encode('utf-8').hex()+'\\n')\n";
  write_file(dir / "decode.py", script);
  std::string input;
  for (const auto& c : contents) input += c + "\n";
  write_file(dir / "in.txt", input);
  auto out = test_support::run_shell("python3 " + (dir / "decode.py").string() + " " + (dir / "in.txt").string());
  ASSERT_TRUE(out);
  std::istringstream hex_lines(*out);
  for (const auto& c : contents) {
    std::string hex;
    std::getline(hex_lines, hex);
    std::string expected;
    // Two hex digits make one byte: "c3a9" gives 0xC3 and 0xA9.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      expected.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(cs::last_capture(cs::cwd_pattern(), "\"cwd\":\"" + c + "\""), expected) << c;
  }
}

// GNU grep -oP finds the same last match in a generated tail.
TEST(LastCapture, AgreesWithGrepOnATail) {
  OMBREL_REQUIRE_REFERENCE(test_support::have_program("grep"), "grep is not installed");
  TempDir dir;
  std::string tail;
  // The last round, i = 2999, decides the result: 2999 % 97 is 89, so the cwd decodes to
  // /home/ann/p89\x"y, and the branch is b2999.
  for (int i = 0; i < 3000; ++i) {
    tail += R"({"type":"user","cwd":"/home/ann/p)" + std::to_string(i % 97) + R"(\\x\"y","gitBranch":"b)" +
            std::to_string(i) + R"(","version":"2.1.)" + std::to_string(i % 13) + R"("})" "\n";
  }
  write_file(dir / "tail.jsonl", tail);
  for (auto [pattern, name] : {std::pair{&cs::cwd_pattern(), "cwd"}, std::pair{&cs::git_branch_pattern(), "gitBranch"}}) {
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one. Taking a backslash together with the character
    // after it keeps an escaped quote from ending the match.
    const std::string re = std::string("\"") + name + R"re(":"((?:[^"\\]|\\.)*)")re";
    auto out = test_support::run_shell("grep -oP " + test_support::shell_quote(re) + " " +
                                       (dir / "tail.jsonl").string() + " | tail -n 1");
    ASSERT_TRUE(out);
    std::string last = *out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    const std::string prefix = std::string("\"") + name + "\":\"";
    ASSERT_TRUE(last.starts_with(prefix)) << last;
    // grep -o prints the whole match, so the key in front and the closing quote behind are cut off
    // to leave the captured part.
    const std::string raw = last.substr(prefix.size(), last.size() - prefix.size() - 1);
    auto decoded = cs::json::parse("\"" + raw + "\"");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(cs::last_capture(*pattern, tail), decoded->get<std::string>());
  }
}

TEST(TranscriptIndex, ListsProjectFoldersOneLevelDeep) {
  TempDir dir;
  const cs::ClaudeHome home{dir.path()};
  // Only agent.jsonl, journa.jsonl and s1.jsonl are to be listed. The others start with "agent-"
  // or "journal", have another ending, have nothing before the ending, or write it in capitals.
  for (const char* name : {"agent-1.jsonl", "agent-.jsonl", "journal.jsonl", "journal-2025.jsonl", "agent.jsonl",
                           "journa.jsonl", "notes.json", "x.jsonl.bak", ".jsonl", "X.JSONL", "s1.jsonl"})
    write_file(dir / "projects/-home-ann-app" / name, "{}\n");
  write_file(dir / "projects/loose.jsonl", "{}\n");
  write_file(dir / "projects/-home-ann-app/sub/deep.jsonl", "{}\n");
  write_file(dir / "projects/-other/s1.jsonl", "{}\n");
  auto idx = cs::TranscriptIndex::build(home);
  EXPECT_TRUE(idx.complete);
  std::set<std::string> names;
  for (const auto& f : idx.files) names.insert(f.parent_path().filename().string() + "/" + f.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"-home-ann-app/agent.jsonl", "-home-ann-app/journa.jsonl",
                                          "-home-ann-app/s1.jsonl", "-other/s1.jsonl"}));
  // Two files with one stem: the later-listed one wins; both stay listed.
  const auto* s1 = idx.by_stem("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, idx.files[idx.stems.at("s1")]);
  EXPECT_EQ(idx.folders.at("-home-ann-app").size(), 3u);
  EXPECT_EQ(idx.folders.at("-other").size(), 1u);
  EXPECT_EQ(idx.by_stem("nope"), nullptr);
  EXPECT_EQ(cs::build_transcript_index(home).at("s1"), *s1);

  auto for_cwd = idx.paths_for_cwd("/home/ann/app");
  ASSERT_TRUE(for_cwd);
  EXPECT_EQ(for_cwd->size(), 3u);
  // A working directory without a project folder gives no value rather than an empty list.
  EXPECT_EQ(idx.paths_for_cwd("/home/ann/none"), std::nullopt);
}

TEST(TranscriptIndex, ByStemFindsTheTranscriptOfASession) {
  TempDir dir;
  const std::string id = "0199aBcD-0000-1111-2222-333344445555";
  write_file(dir / ("projects/-home-ann-app/" + id + ".jsonl"), "{}\n");
  auto idx = cs::TranscriptIndex::build(cs::ClaudeHome{dir.path()});
  const auto* p = idx.by_stem(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / ("projects/-home-ann-app/" + id + ".jsonl"));
}

TEST(TranscriptIndex, Completeness) {
  TempDir dir;
  // A missing home folder makes the index incomplete, whereas an existing one without "projects"
  // counts as complete and empty.
  EXPECT_FALSE(cs::TranscriptIndex::build(cs::ClaudeHome{dir / "missing"}).complete);
  auto empty = cs::TranscriptIndex::build(cs::ClaudeHome{dir.path()});
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.files.empty());

  // An unreadable project folder; root reads everything, so check as nobody.
  write_file(dir / "projects/-a/s1.jsonl", "{}\n");
  write_file(dir / "projects/-b/s2.jsonl", "{}\n");
  // The folders above and beside -b are opened to everyone, so that -b alone can make the index
  // incomplete for the other user.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "projects", fs::perms::all);
  fs::permissions(dir / "projects/-a", fs::perms::all);
  fs::permissions(dir / "projects/-b", fs::perms::none);
  const int rc = test_support::as_nobody([&] {
    auto idx = cs::TranscriptIndex::build(cs::ClaudeHome{dir.path()});
    // The unreadable folder costs only its own files: s1 from -a must still be listed and found.
    return (!idx.complete && idx.files.size() == 1 && idx.by_stem("s1")) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ProjectSlug, Table) {
  EXPECT_EQ(cs::project_slug("/Users/ann/my app"), "-Users-ann-my-app");
  // One dash stands for one code point, not one byte: the backslash, the two-byte letter and the
  // space give three. The four-byte character in the next case likewise gives a single dash.
  EXPECT_EQ(cs::project_slug("C:\\Work\\\xC3\xA4 b"), "C--Work---b");
  EXPECT_EQ(cs::project_slug("/\xF0\x9F\x98\x80x"), "--x");
  EXPECT_EQ(cs::project_slug(""), "");
  // 200 characters is the longest slug given; at 201 there is no value instead of a shortened one.
  EXPECT_EQ(cs::project_slug(std::string(200, 'a'))->size(), 200u);
  EXPECT_EQ(cs::project_slug(std::string(201, 'a')), std::nullopt);
}
