// Codex rollouts: file names, the index, and the meta of one rollout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "claude_state/fixture.hpp"
#include "claude_state/turn_end.hpp"
#include "codex_state/sessions.hpp"

namespace cx = ombrel_codex_state;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionId = "0199aBcD-0000-1111-2222-333344445555";

// The payload is pasted in as raw JSON and the closing brace is added here, so a caller passes one
// complete value. The outer timestamp, 03:04:05.000, differs from the one inside kMeta's payload,
// which shows which of the two was read.
std::string meta_line(std::string_view payload) {
  return std::string(R"({"timestamp":"2025-01-02T03:04:05.000Z","type":"session_meta","payload":)") +
         std::string(payload) + "}\n";
}

// `more` lands right behind the type's closing quote, still inside the payload object, so
// non-empty text has to start with a comma.
std::string event(std::string_view type, std::string_view ts, std::string_view more = "") {
  return std::string(R"({"timestamp":")") + std::string(ts) + R"(","type":"event_msg","payload":{"type":")" +
         std::string(type) + "\"" + std::string(more) + "}}\n";
}

std::string token_count(std::string_view usage, std::string_view ts = "2025-01-02T03:05:00.000Z") {
  return std::string(R"({"timestamp":")") + std::string(ts) +
         R"(","type":"event_msg","payload":{"type":"token_count","info":)" + std::string(usage) + "}}\n";
}

const std::string kMeta =
    meta_line(R"({"session_id":"s-1","id":"s-1","cwd":"/nowhere/app","timestamp":"2025-01-02T03:04:05.678Z","source":"cli"})");

// A rollout of exactly `size` bytes: `head`, response_item filler, `last`.
std::string exact(std::size_t size, std::string_view head, std::string_view last) {
  // Grows by whole lines. A full filler line is 57 + 4,000 + 4 = 4,061 bytes, and the x's are cut
  // to what still fits, so the filler ends exactly where `last` begins. If `head` and `last`
  // together are longer than `size`, nothing is added and the result is too long.
  std::string s(head);
  const std::string filler = R"({"type":"response_item","payload":{"type":"message","x":")";
  while (s.size() + last.size() < size) {
    const std::size_t room = size - s.size() - last.size();
    // Under 61 bytes not even an empty filler line fits, and the subtraction below would wrap
    // around. The rest becomes a blank line instead: a room of 10 gives nine spaces and a newline.
    if (room < filler.size() + 4) {
      s.append(room - 1, ' ').push_back('\n');
      break;
    }
    s.append(filler).append(std::min<std::size_t>(room - filler.size() - 4, 4000), 'x').append("\"}}\n");
  }
  return s.append(last);
}

}  // namespace

// The id is known by its shape at the end of the name. The failing names are too short, hold a G
// that is no hex digit, or have a group of three digits instead of four. The last case shows that
// neither the rollout- prefix nor the extension is needed.
TEST(RolloutFileName, SessionIds) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"rollout-2025-01-02T03-04-05-0199aBcD-0000-1111-2222-333344445555.jsonl", std::string(kSessionId)},
      {"/a/b/rollout-0199aBcD-0000-1111-2222-333344445555.jsonl", std::string(kSessionId)},
      {"rollout-abc.jsonl", std::nullopt},
      {"rollout-2025-0199aBcG-0000-1111-2222-333344445555.jsonl", std::nullopt},
      {"rollout-2025-0199aBcD-000-1111-2222-333344445555.jsonl", std::nullopt},
      {"x-0199aBcD-0000-1111-2222-333344445555", std::string(kSessionId)},
  };
  for (const auto& c : cases) EXPECT_EQ(cx::session_id_from_filename(c.name), c.id) << c.name;
}

// Five files go in and three count: other.jsonl lacks the prefix, rollout-x.json the right ending.
// rollout-abc and rollout-top are listed but have no id in their names, hence the single entry in
// by_session.
TEST(RolloutIndex, WalksTheSessionsTree) {
  TempDir dir;
  const cx::CodexHome home{dir.path()};
  const std::string a = "sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + std::string(kSessionId) + ".jsonl";
  const std::string b = "sessions/2025/01/03/rollout-2025-01-03T03-04-05-" + std::string(kSessionId) + ".jsonl";
  write_file(dir / a, kMeta);
  write_file(dir / "sessions/2025/01/02/rollout-abc.jsonl", kMeta);
  write_file(dir / "sessions/2025/01/02/other.jsonl", kMeta);
  write_file(dir / "sessions/2025/01/02/rollout-x.json", kMeta);
  write_file(dir / "sessions/rollout-top.jsonl", kMeta);
  auto idx = cx::RolloutIndex::build(home);
  EXPECT_TRUE(idx.complete);
  EXPECT_EQ(idx.files.size(), 3u);
  EXPECT_EQ(idx.by_session.size(), 1u);
  ASSERT_TRUE(idx.by_id(kSessionId));
  EXPECT_EQ(*idx.by_id(kSessionId), dir / a);
  // The same id in a later-listed file wins.
  write_file(dir / b, kMeta);
  idx = cx::RolloutIndex::build(home);
  // No listing order is assumed between the two days: the test looks up both positions and expects
  // the path that comes later in `files`.
  const auto pos = std::find(idx.files.begin(), idx.files.end(), dir / b) - idx.files.begin();
  const auto pos_a = std::find(idx.files.begin(), idx.files.end(), dir / a) - idx.files.begin();
  EXPECT_EQ(*idx.by_id(kSessionId), pos > pos_a ? dir / b : dir / a);
  EXPECT_EQ(idx.by_id("nope"), nullptr);
}

// A missing home is incomplete, while an existing home without a sessions folder is complete and
// empty: having nothing to list differs from failing to list.
TEST(RolloutIndex, Completeness) {
  TempDir dir;
  EXPECT_FALSE(cx::RolloutIndex::build(cx::CodexHome{dir / "missing"}).complete);
  auto empty = cx::RolloutIndex::build(cx::CodexHome{dir.path()});
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.files.empty());
  // A listing function that fails for one folder.
  write_file(dir / "sessions/a/rollout-1.jsonl", "");
  write_file(dir / "sessions/b/rollout-2.jsonl", "");
  // nullopt stands for a folder that could not be listed. The walk must go on past it, so
  // rollout-1 is still found while the result is marked incomplete.
  auto failing = [&](const fs::path& p) -> std::optional<cx::Listing> {
    if (p.filename() == "b") return std::nullopt;
    return cx::list_dir(p);
  };
  auto listed = cx::rollout_files(dir.path(), failing);
  EXPECT_FALSE(listed.complete);
  EXPECT_EQ(listed.files.size(), 1u);
  // An unreadable sub-folder for a real user (root reads everything).
  fs::permissions(dir.path(), fs::perms::all);
  // The other user must be able to pass the folders above, or the walk would stop early and miss
  // rollout-1 as well.
  fs::permissions(dir / "sessions", fs::perms::all);
  fs::permissions(dir / "sessions/a", fs::perms::all);
  fs::permissions(dir / "sessions/b", fs::perms::none);
  const int rc = test_support::as_nobody([&] {
    auto idx = cx::RolloutIndex::build(cx::CodexHome{dir.path()});
    return (!idx.complete && idx.files.size() == 1) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// The walk over descriptors lists what the walk through whole paths lists,
// links and their loops included, and tells the times and the links.
TEST(RolloutIndex, ScanListsWhatTheListingWalkLists) {
  TempDir dir;
  write_file(dir / "sessions/2025/01/02/rollout-a.jsonl", "a\n");
  write_file(dir / "sessions/rollout-top.jsonl", "t\n");
  write_file(dir / "outside/rollout-o.jsonl", "o\n");
  fs::create_directory_symlink(dir / "outside", dir / "sessions/2025/linked");
  fs::create_directory_symlink(".", dir / "sessions/loop");
  // A pipe and, below, a folder with rollout names check that both walks treat entries that are
  // not regular files alike.
  ASSERT_EQ(::mkfifo((dir / "sessions/rollout-fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(dir / "sessions/rollout-folder.jsonl");
  fs::last_write_time(dir / "sessions/2025/01/02/rollout-a.jsonl",
                      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                          std::chrono::milliseconds(12'345))));

  const auto want = cx::rollout_files(dir.path(), cx::list_dir);
  const auto got = cx::scan_rollouts(dir.path(), true);
  EXPECT_EQ(got.files, want.files);
  EXPECT_EQ(got.complete, want.complete);
  // 41 copies of the top file: the loop is followed as far as a lookup goes.
  EXPECT_EQ(std::count(got.files.begin(), got.files.end(), dir / "sessions/rollout-top.jsonl"), 1);
  // One plain path plus 40 that take the loop link 1 to 40 times; Linux refuses a lookup that
  // crosses more than 40 links.
  EXPECT_EQ(std::count_if(got.files.begin(), got.files.end(),
                          [](const fs::path& p) { return p.filename() == "rollout-top.jsonl"; }),
            41);
  ASSERT_EQ(got.modified_ms.size(), got.files.size());
  const auto a = std::find(got.files.begin(), got.files.end(), dir / "sessions/2025/01/02/rollout-a.jsonl");
  ASSERT_NE(a, got.files.end());
  EXPECT_EQ(got.modified_ms[a - got.files.begin()], 12'345);
  EXPECT_FALSE(got.linked) << "links to folders are not links to rollouts";
  ASSERT_FALSE(got.folders.empty());
  EXPECT_EQ(got.folders.front().path, dir / "sessions");
  EXPECT_EQ(cx::rollout_files(dir.path()).files, want.files);

  // A rollout that is a link, or a second name of one, can change unseen.
  fs::create_symlink(dir / "outside/rollout-o.jsonl", dir / "sessions/2025/rollout-l.jsonl");
  EXPECT_TRUE(cx::scan_rollouts(dir.path(), true).linked);
  // Without this removal the symbolic link would keep `linked` true, and the hard link below would
  // prove nothing.
  fs::remove(dir / "sessions/2025/rollout-l.jsonl");
  fs::create_hard_link(dir / "outside/rollout-o.jsonl", dir / "sessions/2025/rollout-h.jsonl");
  EXPECT_TRUE(cx::scan_rollouts(dir.path(), true).linked);

  EXPECT_FALSE(cx::scan_rollouts(dir / "missing", true).complete);
  EXPECT_TRUE(cx::scan_rollouts(dir / "outside", true).complete);
}

// Session, folder and start come from the first line; usage, state and turn end come from the
// events after it, where the latest usable one counts. Of the three token counts, 12.5 is not
// whole and -3 is negative, so the first one stands.
TEST(RolloutMeta, ReadsTheMetaLineAndTheTail) {
  TempDir dir;
  const auto p = dir / "rollout-1.jsonl";
  write_file(p, kMeta + event("task_started", "2025-01-02T03:04:06.000Z") +
                    token_count(R"({"last_token_usage":{"total_tokens":5000},"model_context_window":272000})") +
                    token_count(R"({"last_token_usage":{"total_tokens":12.5}})") +
                    token_count(R"({"last_token_usage":{"total_tokens":-3}})") +
                    event("agent_message", "2025-01-02T03:04:10.000Z") +
                    event("task_complete", "2025-01-02T03:04:20.000Z") +
                    event("turn_aborted", "later") +
                    R"({"timestamp":"2025-01-02T03:04:30.000Z","type":"response_item","payload":{"type":"message"}})" "\n");
  auto m = cx::read_rollout_meta(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, "s-1");
  EXPECT_EQ(m->cwd, "/nowhere/app");
  EXPECT_EQ(m->cwd_key, "/nowhere/app");
  // This is 03:04:05.678 from the payload; the outer time would have given 1735787045000.
  EXPECT_EQ(m->started_ms, 1735787045678);
  EXPECT_FALSE(m->subagent);
  EXPECT_EQ(m->state, "task_complete");
  ASSERT_TRUE(m->usage);
  EXPECT_EQ(*m->usage, (cx::RolloutUsage{5000, 272000, 1735787100000}));
  EXPECT_EQ(m->turn_end_ms, 1735787060000);  // the unreadable time of the last one is passed over
  EXPECT_TRUE(m->modified);
}

TEST(RolloutMeta, MetaLineCases) {
  TempDir dir;
  // A first line counts when it is one JSON object of type session_meta, in valid UTF-8, whose
  // payload has a non-empty session_id. A repeated type or session_id is refused, yet a repeated
  // x, or a repeated key inside source, passes. A null cwd is accepted, a cwd of 5 is not.
  struct Case {
    std::string first;
    bool has_meta;
  } cases[] = {
      {"", false},
      {"not json\n", false},
      {R"({"type":"event_msg","payload":{"session_id":"s"}})" "\n", false},
      {R"({"type":"session_meta","payload":null})" "\n", false},
      {R"({"type":"session_meta"})" "\n", false},
      {R"({"type":"session_meta","payload":{"id":"s"}})" "\n", false},
      {R"({"type":"session_meta","payload":{"session_id":""}})" "\n", false},
      {R"({"type":"session_meta","payload":{"session_id":"s","session_id":"t"}})" "\n", false},
      {R"({"type":"session_meta","type":"session_meta","payload":{"session_id":"s"}})" "\n", false},
      {R"({"type":"session_meta","payload":{"session_id":"s","cwd":5}})" "\n", false},
      {R"({"type":"session_meta","payload":7})" "\n", false},
      {R"({"type":"session_meta","payload":{"session_id":"s"}} x)" "\n", false},
      {"{\"type\":\"session_meta\",\"payload\":{\"session_id\":\"s\",\"cwd\":\"\xFF\"}}\n", false},
      {R"({"type":"session_meta","payload":{"session_id":"s","cwd":null,"timestamp":null,"source":null}})" "\n", true},
      {R"(  {"type":"session_meta","payload":{"session_id":"s","x":1,"x":2,"source":{"a":1,"a":2}}}  )" "\n", true},
  };
  // Both loops share the counter, so each round writes a path of its own and is not answered from
  // a meta cached for an earlier file.
  int i = 0;
  for (const auto& c : cases) {
    const auto p = dir / ("r" + std::to_string(i++) + ".jsonl");
    write_file(p, c.first + event("task_started", "2025-01-02T03:04:06.000Z"));
    EXPECT_EQ(cx::read_rollout_meta(p).has_value(), c.has_meta) << c.first;
  }
  struct Source {
    std::string source;
    bool subagent;
  } sources[] = {{R"({"subagent":null})", true}, {R"({"subagent":{"x":1}})", true}, {R"("cli")", false},
                 {R"({"other":1})", false}, {"null", false}};
  for (const auto& s : sources) {
    const auto p = dir / ("s" + std::to_string(i++) + ".jsonl");
    write_file(p, meta_line(R"({"session_id":"s","source":)" + s.source + "}"));
    auto m = cx::read_rollout_meta(p);
    ASSERT_TRUE(m) << s.source;
    EXPECT_EQ(m->subagent, s.subagent) << s.source;
    EXPECT_EQ(m->cwd, "");
    EXPECT_EQ(m->cwd_key, "");
    // Stays 0 although meta_line writes an outer timestamp, since the payload has none.
    EXPECT_EQ(m->started_ms, 0);
    EXPECT_EQ(m->state, "");
  }
}

TEST(RolloutMeta, TailBoundaryAtExactSizes) {
  TempDir dir;
  // The meta line also reads as a token count: it counts only when the
  // file is read from its first byte.
  const std::string head =
      meta_line(R"({"session_id":"s","type":"token_count","info":{"last_token_usage":{"total_tokens":7}}})");
  // A file of 262,144 bytes (256 KiB) still fits the tail whole, so the token count in its first
  // line is seen. At 262,145 the tail starts one byte into that line, which then no longer counts.
  // The meta is found at each size, so it does not depend on the tail.
  for (std::size_t size : {262'144u, 262'145u, 700'000u}) {
    const auto p = dir / ("rollout-" + std::to_string(size) + ".jsonl");
    const std::string body = exact(size, head, "");
    ASSERT_EQ(body.size(), size);
    write_file(p, body);
    auto m = cx::read_rollout_meta(p);
    ASSERT_TRUE(m) << size;
    EXPECT_EQ(m->usage.has_value(), size == 262'144u) << size;
  }
}

TEST(RolloutMeta, CacheAndTurnEndsOutsideTheTail) {
  TempDir dir;
  const auto p = dir / "rollout-c.jsonl";
  write_file(p, kMeta + event("task_complete", "2025-01-02T03:04:20.000Z"));
  auto first = cx::read_rollout_meta(p);
  ASSERT_TRUE(first);
  // Unchanged size and time: the cached meta, even with other contents.
  struct ::stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Both event names have 13 characters, so the contents change while the size stays the same.
  const std::string other = kMeta + event("task_complet_", "2025-01-02T03:04:20.000Z");
  ASSERT_EQ(other.size(), static_cast<std::size_t>(st.st_size));
  write_file(p, other);
  // The rewrite moved the modification time. Putting the old one back, nanoseconds included, makes
  // the file look untouched; otherwise the next read would see the new contents.
  timespec t[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  EXPECT_EQ(cx::read_rollout_meta(p)->state, "task_complete");
  // One more byte: read again.
  test_support::append_file(p, "\n");
  // Empty because the fresh read meets task_complet_, which is no known state. This also proves
  // that the answer before came from the cache.
  EXPECT_EQ(cx::read_rollout_meta(p)->state, "");

  // A turn end pushed out of the tail is found between the tails.
  const auto q = dir / "rollout-long.jsonl";
  // The event sits near the start, while the last 262,144 of 600,000 bytes begin at byte 337,856,
  // so reading the tail alone would miss it.
  write_file(q, exact(600'000, kMeta + event("task_complete", "2025-01-02T03:04:20.000Z"), ""));
  EXPECT_EQ(cx::read_rollout_meta(q)->turn_end_ms, 1735787060000);
}

TEST(CwdKey, ResolvesLinksAndCaches) {
  TempDir dir;
  fs::create_directories(dir / "real/App");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(cx::cwd_key_of(""), "");
  EXPECT_EQ(cx::cwd_key_of((dir / "link/App/").string()), (dir / "real/App").string());
  EXPECT_EQ(cx::cwd_key_of("/does/not/Exist/"), "/does/not/Exist");
  EXPECT_EQ(cx::cwd_key_of("C:\\Work"), "c:/work");
  // The key of a folder is kept: the later removal of the link changes nothing.
  const std::string via_link = (dir / "link/App").string();
  const std::string key = cx::cwd_key_of(via_link);
  fs::remove(dir / "link");
  EXPECT_EQ(cx::cwd_key_of(via_link), key);
  // Past 4,096 distinct folders the cache is emptied and keys are computed afresh.
  for (int i = 0; i < 4100; ++i) cx::cwd_key_of("/k/" + std::to_string(i));
  EXPECT_EQ(cx::cwd_key_of(via_link), via_link);
}
