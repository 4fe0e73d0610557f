// The restorable list over hand-written Claude Code files: which records
// are looked up, what name they get, and that each is looked up once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/ws/requests/restorable.hpp"
#include "support.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// A saved session with a fixed directory. The directory matters: the transcripts of the test stand
// under projects/ in a folder named after it, with each slash turned into a dash. `title` stays
// unset, which means that no lookup has been made yet.
restore::PersistedSession record(std::string type, std::string prior, std::string name = "",
                                 std::string user_name = "") {
  restore::PersistedSession r;
  r.session_id = ombrel_config_common::Uuid::v4();
  r.session_type = std::move(type);
  r.cwd = "/home/ann/proj";
  r.prior = std::move(prior);
  r.name = std::move(name);
  r.user_name = std::move(user_name);
  r.last_ts = 42;
  return r;
}

// Collects what is pushed, in order, and finishes without suspending, so a test can look at the
// messages as soon as the sender is done.
struct Sink final : Outbound {
  std::vector<Message> got;
  asio::awaitable<void> push(Message m) override {
    got.push_back(std::move(m));
    co_return;
  }
};

TEST(RestorableList, NamesFromClaudeFilesLookedUpOnce) {
  test::TempDir dir;
  const fs::path home = dir / "claude";
  // The job folder is named by the first eight characters of conversation `a`.
  fs::create_directories(home / "jobs/aaaa1111");
  test::write_file(home / "jobs/aaaa1111/state.json", R"({"name":"My refactor","nameSource":"user"})");
  fs::create_directories(home / "projects/-home-ann-proj");
  // Writes the transcript of one conversation: a file named after its id, with one JSON object on
  // each line.
  const auto transcript = [&](const std::string& id, const std::string& lines) {
    test::write_file(home / "projects/-home-ann-proj" / (id + ".jsonl"), lines);
  };
  const std::string a = "aaaa1111-0000-4000-8000-000000000001";
  const std::string b = "bbbb2222-0000-4000-8000-000000000002";
  const std::string c = "cccc3333-0000-4000-8000-000000000003";
  const std::string d = "dddd4444-0000-4000-8000-000000000004";
  const std::string e = "eeee5555-0000-4000-8000-000000000005";
  // The job's state file names this conversation too, and that name wins: the list shows "My
  // refactor".
  transcript(a, R"({"type":"custom-title","customTitle":"Not this one"})" "\n");
  // With both kinds of title present the custom one is taken, so `b` becomes "Custom B"; `c` below
  // has only the other kind and takes that.
  transcript(b, R"({"type":"ai-title","aiTitle":"AI B"})" "\n" R"({"type":"custom-title","customTitle":"Custom B"})" "\n");
  transcript(c, R"({"type":"ai-title","aiTitle":"AI C"})" "\n");
  // A title of punctuation alone counts as none, so `d` ends up without a name.
  transcript(d, R"({"type":"ai-title","aiTitle":"... --- !!!"})" "\n");

  ombrel_config_common::async::AsyncMutex mutex;
  // In order: a job name, a blank name and a dash that both count as no name, a title that says
  // nothing, a conversation without files, a Codex record, a record without a conversation, and
  // two records that already carry a name of their own. Those last two show "named" and "given" in
  // the reply.
  std::vector<restore::PersistedSession> entries = {
      record("claude", a),        record("claude", b, "  "), record("claude", c, "—"), record("claude", d),
      record("claude", e),        record("codex", b),        record("claude", ""),     record("claude", c, "named"),
      record("claude", b, "", "given"),
  };
  ombrel_config_common::async::BlockingPool pool(1);
  const ombrel_claude_state::ClaudeHome claude{home};

  auto first = test::run_async<Message>([&]() -> asio::awaitable<Message> {
    RestorableRecords records{mutex, entries};
    auto reply = send_restorable(0, records, claude, pool);
    co_return co_await std::move(reply);
  });
  // The reply is one leading byte followed by the JSON text, so parsing starts at the second
  // character.
  ASSERT_EQ(first[0], '\x03');
  const auto j = json::parse(first.substr(1));
  EXPECT_EQ(j["op"], "restorable");
  EXPECT_EQ(j["id"], 0);
  std::vector<std::string> names;
  for (const auto& row : j["sessions"]) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"My refactor", "Custom B", "AI C", "", "", "", "", "named", "given"}));
  EXPECT_EQ(j["sessions"][0]["modes"], true);
  EXPECT_EQ(j["sessions"][0]["last_ts"], 42);
  EXPECT_EQ(entries[3].title, "");  // looked up, nothing that says something
  // Having no file at all also counts as looked up. The empty title records that, while nullopt in
  // the next two entries means that no lookup took place.
  EXPECT_EQ(entries[4].title, "");
  EXPECT_EQ(entries[5].title, std::nullopt);  // a Codex record is never looked up
  // An empty `prior` leaves no conversation to look up.
  EXPECT_EQ(entries[6].title, std::nullopt);
  // Every Claude record of a looked-up conversation takes the name.
  EXPECT_EQ(entries[7].title, "AI C");
  // The title is stored even though the list shows the user's name "given" for this entry: the two
  // are kept apart.
  EXPECT_EQ(entries[8].title, "Custom B");

  // Claude Code's files are not read again: the names stay without them.
  fs::remove_all(home);
  Sink sink;
  test::run_async<int>([&]() -> asio::awaitable<int> {
    RestorableRecords records{mutex, entries};
    // This call hands its reply to the sink where send_restorable returns it. The names can now
    // come only from the titles stored in `entries`.
    auto listed = list_restorable(sink, 9, records, claude, pool);
    co_await std::move(listed);
    co_return 0;
  });
  ASSERT_EQ(sink.got.size(), 1u);
  const auto again = json::parse(sink.got[0].substr(1));
  EXPECT_EQ(again["id"], 9);
  // The whole rows are compared, so no other field may change between the two lists either.
  EXPECT_EQ(again["sessions"], j["sessions"]);
}

TEST(RestorableList, EmptyListAndNames) {
  ombrel_config_common::async::AsyncMutex mutex;
  std::vector<restore::PersistedSession> entries;
  ombrel_config_common::async::BlockingPool pool(1);
  // A home that does not exist must not disturb the reply to an empty list.
  const ombrel_claude_state::ClaudeHome nowhere{"/no/such/home"};
  auto m = test::run_async<Message>([&]() -> asio::awaitable<Message> {
    // The arguments are built before the co_await (g++ 12 destroys
    // temporaries made inside one twice).
    RestorableRecords records{mutex, entries};
    // A copy of its own, because `nowhere` is const and could not be moved from.
    ombrel_claude_state::ClaudeHome home = nowhere;
    auto reply = send_restorable(3, records, std::move(home), pool);
    co_return co_await std::move(reply);
  });
  // Compared as text, which also fixes the order of the fields and the absence of spaces.
  EXPECT_EQ(m, std::string("\x03") + R"({"op":"restorable","id":3,"sessions":[]})");

  // One letter or digit of any script is enough, as the Cyrillic letter and the Arabic digit show;
  // blanks and punctuation are not.
  for (auto yes : {"a", "Ж", "٣", "x y", "2"}) EXPECT_TRUE(says_something(yes)) << yes;
  for (auto no : {"", "  ", "—", "...!?", "\xF0\x9F\x98\x80"}) EXPECT_FALSE(says_something(no)) << no;
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
