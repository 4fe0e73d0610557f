// The bus file: loading a hand-written file with bad items, the files that
// start the bus empty (kept aside), provider items under "from_providers",
// the private write, and Python's json as the reference of the written text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/log_capture.hpp"
#include "runner/bus/store.hpp"
#include "records_support.hpp"
#include "skip_or_fail.hpp"

namespace ombrel_runner::bus::store {
namespace {

namespace fs = std::filesystem;
using model::Queued;
using model::Registry;
using ombrel_proto::Sender;
using records_test::slurp;
using records_test::spit;
using testing::HasSubstr;

// Only the start of the name is matched, and the order of the result is that of the directory
// walk, which is unspecified. Callers should rely on the count or on a single entry.
std::vector<std::string> aside_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("bus.json.unreadable-")) out.push_back(name);
  }
  return out;
}

// Items of queues, pending lists and asks can be lost singly: each bad one costs a warning and
// nothing else. Bad items in other parts of the file are not handled this way, as the test of
// unreadable files shows.
TEST(BusStore, BadItemsAreDroppedOneByOneAndTheRestLoads) {
  ombrel_test::TempDir dir;
  const auto path = dir / "bus.json";
  // Three items are bad: m-1 has no text, the pending item has a number for its message, and the
  // ask has an unknown kind. The unknown "note" on m-2 is no reason to drop it.
  spit(path, R"({
    "mailboxes": [{"id": "mb-a", "name": "a", "kind": "claude", "durable": "d", "retention": {"hours": 24}}],
    "queues": {"mb-a": [
      {"id": "m-1", "from": {"kind": "host"}, "at": 1},
      {"id": "m-2", "from": {"kind": "host"}, "text": "good", "at": 2, "note": "skipped"},
      {"id": "m-3", "from": {"kind": "mailbox", "id": "mb-b"}, "text": "also good", "at": 3}
    ]},
    "pending": {"mb-a": [{"q": 5}]},
    "asks": [{"id": "a-1", "from": "mb-a", "at": 1, "what": {"kind": "dance"}}],
    "names_v": 3, "host": [], "retired": {}
  })");
  // The capture must exist before the load, or the warnings would be missed.
  ombrel_test::LogCapture log("warn");
  const Registry r = load(path);
  ASSERT_EQ(r.mailboxes.size(), 1u);
  // With m-1 dropped, m-2 moves to index 0 and m-3 to index 1. The ASSERT guards the indexing
  // below.
  ASSERT_EQ(r.queues.at("mb-a").size(), 2u);
  EXPECT_EQ(r.queues.at("mb-a")[0].text, "good");
  EXPECT_EQ(r.queues.at("mb-a")[1].id, "m-3");
  // The address stays as a key although its only item was dropped; at() would throw if the key had
  // gone.
  EXPECT_TRUE(r.pending.at("mb-a").empty());
  EXPECT_TRUE(r.asks.empty());
  const auto lines = log.lines();
  // There is one line for each dropped item, in the order queues, pending, asks.
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = " WARN ombrel_runner::bus::store: bus: an item that does not read, dropped ";
  EXPECT_EQ(lines[0], head + "whose=\"mb-a\" error=\"missing field `text`\"");
  EXPECT_EQ(lines[1], head + "whose=\"mb-a\" error=\"invalid type: integer `5`, expected struct Queued\"");
  // The asks form one list without addresses, so the warning names the list where the others name
  // a mailbox.
  EXPECT_EQ(lines[2], head +
                          "whose=\"asks\" error=\"unknown variant `dance`, expected one of `message`, `spawn`, "
                          "`end_session`\"");
  // Written back: compact, keys sorted, the skipped key gone, the empty pending list kept.
  EXPECT_EQ(to_json(r),
            R"({"asks":[],"host":[],"mailboxes":[{"durable":"d","id":"mb-a","kind":"claude","name":"a",)"
            R"("offline_since":null,"retention":{"hours":24}}],"names_v":3,"pending":{"mb-a":[]},)"
            R"("queues":{"mb-a":[{"at":2,"from":{"kind":"host"},"id":"m-2","text":"good"},)"
            R"({"at":3,"from":{"id":"mb-b","kind":"mailbox"},"id":"m-3","text":"also good"}]},"retired":{}})");
}

// A missing file is not an error: even at trace level nothing is logged, and loading creates
// neither the file nor a copy kept aside.
TEST(BusStore, AMissingFileStartsEmptyWithoutAWord) {
  ombrel_test::TempDir dir;
  ombrel_test::LogCapture log("trace");
  const Registry r = load(dir / "bus.json");
  EXPECT_EQ(r, model::new_registry());
  EXPECT_EQ(r.names_v, 3u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Some faults cost the whole file: broken JSON, a missing list of mailboxes, a bad mailbox, log
// entry or held line, or a container of the wrong type. The start is then empty, but the old file
// is kept under another name so that its content is not lost.
TEST(BusStore, UnreadableFilesStartEmptyAndAreKeptAside) {
  struct Case {
    std::string text;
    std::string message;
    std::string error;
  };
  // The column counts from 1: the closing brace of {"mailboxes":[]} is at 16, the space at 17 and
  // the stray x at 18. Bytes that are not valid UTF-8 count as a failed read rather than as
  // corrupt content, hence the other message.
  const Case cases[] = {
      {"", "bus: corrupt, starting empty", "EOF while parsing a value at line 1 column 0"},
      {"{\"mailboxes\":[]} x", "bus: corrupt, starting empty", "trailing characters at line 1 column 18"},
      {R"({"queues":{}})", "bus: corrupt, starting empty", "missing field `mailboxes`"},
      {R"({"mailboxes":[{"id":"mb-a","name":"a","kind":"k","retention":"permanent"}]})", "bus: corrupt, starting empty",
       "missing field `durable`"},
      {R"({"mailboxes":[],"host":[{"msg_id":"m","at_ms":1,"from":"host","from_name":"","to":"mb-a",)"
       R"("to_name":"","text":""}]})",
       "bus: corrupt, starting empty", "missing field `status`"},
      {R"({"mailboxes":[],"host":[{"msg_id":"m","at_ms":1,"from":"host","from_name":"","to":"mb-a",)"
       R"("to_name":"","text":"","status":{"kind":"lost"}}]})",
       "bus: corrupt, starting empty",
       "unknown variant `lost`, expected one of `delivered`, `queued`, `taken`, `canceled`, `expired`, `held`, "
       "`failed`"},
      {R"({"mailboxes":[],"queues":[]})", "bus: corrupt, starting empty", "invalid type: sequence, expected a map"},
      {R"({"mailboxes":[],"queues":{"mb-a":{}}})", "bus: corrupt, starting empty",
       "invalid type: map, expected a sequence"},
      {R"({"mailboxes":[],"lines":{"mb-a":[{"id":"l"}]}})", "bus: corrupt, starting empty", "missing field `text`"},
      {"{\"mailboxes\":[],\"x\":\"\xff\"}", "bus: cannot read, starting empty", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so exactly one file kept aside can be expected.
    ombrel_test::TempDir dir;
    const auto path = dir / "bus.json";
    spit(path, c.text);
    ombrel_test::LogCapture log("warn");
    EXPECT_EQ(load(path), model::new_registry()) << c.text;
    const auto lines = log.lines();
    // The first warning gives the reason and the second tells where the file went. Both are
    // indexed below, so the count is asserted.
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0], " WARN ombrel_runner::bus::store: " + c.message + " path=\"" + path.string() + "\" error=\"" +
                            c.error + "\"");
    EXPECT_THAT(lines[1], HasSubstr("bus: the unreadable file is kept aside"));
    // The file is moved, not copied: nothing is left at the old path.
    EXPECT_FALSE(fs::exists(path));
    const auto kept = aside_files(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    // The content is kept byte for byte, even when it is empty or not valid UTF-8.
    EXPECT_EQ(slurp(dir.path() / kept[0]), c.text);
  }
}

// Only the first warning is fixed here; what follows it is left open.
TEST(BusStore, AFolderInThePlaceOfTheFileCannotBeRead) {
  ombrel_test::TempDir dir;
  fs::create_directory(dir / "bus.json");
  ombrel_test::LogCapture log("warn");
  EXPECT_EQ(load(dir / "bus.json"), model::new_registry());
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("bus: cannot read, starting empty"));
}

// A file without names_v reads as 0, whereas a new registry starts at 3, so the two can be told
// apart.
TEST(BusStore, WithoutNamesVersionItLoads) {
  auto r = from_json(R"({"mailboxes":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names_v, 0u);
}

// Text and time are fixed, so that the messages in a test differ only in id and sender.
Queued message(std::string id, Sender from) {
  Queued q;
  q.id = std::move(id);
  q.from = std::move(from);
  q.text = "t";
  q.at = 1;
  return q;
}

// On writing, items from providers leave the queues and pending lists and go under their own key,
// each with "pos", its index in the full list. In mb-a, m-2 is the second of three and gets pos 1,
// while m-1 and m-3 stay. mb-c keeps its key with an empty list.
TEST(BusStore, ProviderItemsStandApartWithTheirPlaces) {
  Registry r = model::new_registry();
  r.queues["mb-a"] = {message("m-1", Sender::mailbox("mb-b")), message("m-2", Sender::provider("pv-x")),
                      message("m-3", Sender::host())};
  r.queues["mb-c"] = {message("m-4", Sender::provider("pv-x"))};
  model::Pending p;
  p.q = message("m-5", Sender::provider("pv-y"));
  p.owner = "o";
  r.pending["mb-a"] = {p};
  const auto file = file_value(r);
  EXPECT_EQ(file["queues"].dump(), R"({"mb-a":[{"at":1,"from":{"id":"mb-b","kind":"mailbox"},"id":"m-1","text":"t"},)"
                                   R"({"at":1,"from":{"kind":"host"},"id":"m-3","text":"t"}],"mb-c":[]})");
  EXPECT_EQ(file["pending"].dump(), R"({"mb-a":[]})");
  // For a pending item, pos stands beside the message and not inside it, since it is the place of
  // the pending item.
  EXPECT_EQ(file["from_providers"].dump(),
            R"({"pending":{"mb-a":[{"owner":"o","pos":0,"q":{"at":1,"from":{"id":"pv-y","kind":"provider"},)"
            R"("id":"m-5","text":"t"},"since":0,"stage":"sent"}]},)"
            R"("queues":{"mb-a":[{"at":1,"from":{"id":"pv-x","kind":"provider"},"id":"m-2","pos":1,"text":"t"}],)"
            R"("mb-c":[{"at":1,"from":{"id":"pv-x","kind":"provider"},"id":"m-4","pos":0,"text":"t"}]}})");
  // Reading back must restore the mixed order and leave no trace of the split.
  auto back = from_json(to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Without provider items there is no such key.
  r.queues.erase("mb-c");
  // begin() + 1 is m-2, the last provider item left in the queues.
  r.queues["mb-a"].erase(r.queues["mb-a"].begin() + 1);
  r.pending.clear();
  EXPECT_FALSE(file_value(r).contains("from_providers"));
}

// Items with a usable pos are inserted in ascending order, and the others follow at the end in
// file order. From h1, h2 the insert of p0 at 0 and p1 at 1 gives p0, p1, h1, h2, and then come
// neg, frac and none.
TEST(BusStore, ProviderItemsGoBackToTheirPlacesOrToTheEnd) {
  // The position is passed as raw JSON text, so that a case can give a negative number, a fraction
  // or no position at all.
  auto item = [](std::string id, std::string pos) {
    return R"({"id":")" + id + R"(","from":{"kind":"provider","id":"pv-x"},"text":"t","at":1)" +
           (pos.empty() ? "" : ",\"pos\":" + pos) + "}";
  };
  auto host = [](std::string id) { return R"({"id":")" + id + R"(","from":{"kind":"host"},"text":"t","at":1})"; };
  struct Case {
    std::string file;
    std::map<std::string, std::vector<std::string>> ids;
  };
  // A position beyond the end, such as 7 in a list of two, also means the end. An address known
  // only from the provider items gets a new queue. A part under "from_providers" with the wrong
  // type is ignored and does not fail the file.
  const Case cases[] = {
      {R"({"mailboxes":[],"queues":{"mb-a":[)" + host("h1") + "," + host("h2") +
           R"(]},"from_providers":{"queues":{"mb-a":[)" + item("p7", "7") + "]}}}",
       {{"mb-a", {"h1", "h2", "p7"}}}},
      {R"({"mailboxes":[],"queues":{"mb-a":[)" + host("h1") + "," + host("h2") +
           R"(]},"from_providers":{"queues":{"mb-a":[)" + item("neg", "-1") + "," + item("frac", "1.5") + "," +
           item("none", "") + "," + item("p1", "1") + "," + item("p0", "0") + "]}}}",
       {{"mb-a", {"p0", "p1", "h1", "h2", "neg", "frac", "none"}}}},
      {R"({"mailboxes":[],"from_providers":{"queues":{"mb-z":[)" + item("p", "3") + R"(]},"other":1}})",
       {{"mb-z", {"p"}}}},
      {R"({"mailboxes":[],"queues":{"mb-a":[)" + host("h") + R"(]},"from_providers":[1]})", {{"mb-a", {"h"}}}},
      {R"({"mailboxes":[],"queues":{"mb-a":[)" + host("h") + R"(]},"from_providers":{"queues":{"mb-a":{}}}})",
       {{"mb-a", {"h"}}}},
  };
  for (const auto& c : cases) {
    auto r = from_json(c.file);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r) << c.file << "\n" << r.error().to_string();
    std::map<std::string, std::vector<std::string>> ids;
    // An empty queue adds no key here, so the expected maps list only addresses that hold items.
    for (const auto& [address, queue] : r->queues)
      for (const auto& q : queue) ids[address].push_back(q.id);
    EXPECT_EQ(ids, c.ids) << c.file;
  }
}

// Writing creates the missing parent folders, gives access to the owner alone and replaces an
// existing file.
TEST(BusStore, WritingMakesTheFolderAndAPrivateFile) {
  ombrel_test::TempDir dir;
  const auto path = dir.path() / "state" / "deeper" / "bus.json";
  const std::string text = to_json(model::new_registry());
  ASSERT_TRUE(write(path, text));
  EXPECT_EQ(slurp(path), text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode holds together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The bus file must be the only entry, so no temporary file may be left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // The second text is shorter than the first, so a tail of the old content would show.
  ASSERT_TRUE(write(path, "{}"));
  EXPECT_EQ(slurp(path), "{}");
}

// ---- Python's json as the reference of the written text ----

class RandomRegistry {
 public:
  // One seed gives one sequence of draws, so a seed named in a failure builds the same registry
  // again, apart from session UUIDs.
  explicit RandomRegistry(std::uint32_t seed) : rng_(seed) {}

  Registry make() {
    Registry r = model::new_registry();
    // Counting down draws the random length once; as a loop condition it would be drawn again on
    // each round.
    for (int i = pick(0, 4); i > 0; --i) r.mailboxes.push_back(mailbox());
    for (int i = pick(0, 3); i > 0; --i) {
      // Keys may be empty or come up twice, in which case the new items join the same list. A
      // queue may also stay empty.
      auto& q = r.queues[text(4)];
      for (int k = pick(0, 3); k > 0; --k) q.push_back(queued());
    }
    for (int i = pick(0, 2); i > 0; --i) {
      auto& list = r.pending[text(4)];
      for (int k = pick(0, 2); k > 0; --k) {
        model::Pending p;
        p.q = queued();
        p.stage = pick(0, 1) ? ombrel_proto::Via::Taken : ombrel_proto::Via::Sent;
        p.since = number();
        p.owner = text(6);
        p.whole = pick(0, 1);
        list.push_back(std::move(p));
      }
    }
    for (int i = pick(0, 3); i > 0; --i) r.asks.push_back(ask());
    r.names_v = static_cast<std::uint32_t>(pick(0, 5));
    for (int i = pick(0, 3); i > 0; --i) r.host.push_back(log_entry());
    for (int i = pick(0, 4); i > 0; --i) r.retired[text(5)] = {text(6), number()};
    for (int i = pick(0, 2); i > 0; --i) {
      auto& held = r.lines[text(4)];
      for (int k = pick(0, 3); k > 0; --k) held.push_back({text(5), text(12), chain()});
    }
    return r;
  }

 private:
  // Both ends are included, so pick(0, 3) has four results.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Zero and the 64-bit maximum each come up a quarter of the time, as defaults and overflow are
  // where reading and writing would most likely differ.
  std::uint64_t number() {
    switch (pick(0, 3)) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<std::uint64_t>::max();
      default:
        return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }
  }
  // The limit counts pieces, not bytes. The pieces mix characters that JSON must escape with
  // longer UTF-8 sequences, and joining whole pieces keeps the text valid UTF-8.
  std::string text(int max_pieces) {
    static const char* const kPieces[] = {"a",    "Z",    "mb-", "0", " ", "\"", "\\",           "\n", "\t", "\x01",
                                          "\x1f", "\x7f", "/",   "é", "✓", "😀",  "\xE2\x80\xA8", "{",  "}"};
    std::string s;
    for (int i = pick(0, max_pieces); i > 0; --i) s += kPieces[pick(0, std::size(kPieces) - 1)];
    return s;
  }
  ombrel_proto::Chain chain() {
    ombrel_proto::Chain c;
    for (int i = pick(0, 3); i > 0; --i) c.via.push_back(text(4));
    // A chain without parties is not written where it is optional, so it
    // counts no hops either (as the bus model keeps it).
    c.counted = c.via.empty() || pick(0, 1) ? 0 : number();
    return c;
  }
  Sender sender() {
    switch (pick(0, 2)) {
      case 0:
        return Sender::host();
      case 1:
        return Sender::mailbox(text(5));
      default:
        return Sender::provider(text(5));
    }
  }
  // The cast relies on the values 0 to 3 all being levels.
  ombrel_proto::BusLevel level() { return static_cast<ombrel_proto::BusLevel::Value>(pick(0, 3)); }
  model::Mailbox mailbox() {
    model::Mailbox m;
    m.id = text(4);
    m.name = text(6);
    m.kind = pick(0, 1) ? "claude" : text(3);
    if (pick(0, 1)) m.agent = text(3);
    m.durable = text(6);
    if (pick(0, 1)) m.offline_since = number();
    // The cast keeps the low 32 bits, so the 64-bit maximum becomes 4294967295, the largest hour
    // count that reads.
    m.retention = pick(0, 1) ? ombrel_proto::Retention::permanent()
                             : ombrel_proto::Retention::of_hours(static_cast<std::uint32_t>(number()));
    for (int i = pick(0, 3); i > 0; --i) m.turns.push_back({text(5), chain()});
    return m;
  }
  Queued queued() {
    Queued q;
    q.id = text(5);
    q.from = sender();
    q.text = text(20);
    q.at = number();
    if (pick(0, 1)) q.chain = chain();
    q.quiet = pick(0, 1);
    if (pick(0, 1)) q.retry = {static_cast<std::uint32_t>(pick(0, 9)), number(), number()};
    q.level = level();
    q.coming_up = pick(0, 1);
    return q;
  }
  model::Ask ask() {
    model::Ask a;
    a.id = text(5);
    a.from = text(5);
    a.at = number();
    switch (pick(0, 2)) {
      case 0: {
        ombrel_proto::AskWhat::Message m;
        m.to = text(4);
        m.text = text(10);
        if (pick(0, 1)) m.chain = chain();
        m.level = level();
        m.no_always_allow = pick(0, 1);
        a.what.value = m;
        break;
      }
      case 1:
        a.what.value = ombrel_proto::AskWhat::Spawn{text(4), text(6), text(6)};
        break;
      default:
        // The UUID does not come from rng_, so this is the one value that a seed does not repeat.
        a.what.value = ombrel_proto::AskWhat::EndSession{ombrel_config_common::Uuid::v4(), text(6)};
    }
    return a;
  }
  model::BusMessage log_entry() {
    // The last two places start empty; the code below fills in the status and, half of the time,
    // re.
    model::BusMessage m{text(5), number(), text(4), text(4), text(4), text(4), text(15), {}, {}};
    if (pick(0, 1)) m.re = text(5);
    using S = model::BusMessageStatus;
    switch (pick(0, 3)) {
      case 0:
        m.status = S::Delivered{};
        break;
      case 1:
        m.status = S::Queued{pick(0, 1) ? std::optional<std::uint64_t>(number()) : std::nullopt};
        break;
      case 2:
        m.status = S::Failed{text(6)};
        break;
      default:
        m.status = S::Held{};
    }
    return m;
  }

  // All helpers draw from this one engine, so an added or moved draw changes what each seed builds
  // from there on.
  std::mt19937 rng_;
};

// Each registry is checked three ways: its text equals the dump of the value tree, reading it
// gives an equal registry, and Python's sorted dump gives the same text.
TEST(BusStore, TextMatchesPythonsSortedDumpForRandomRegistries) {
  std::vector<std::string> texts;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const Registry r = RandomRegistry(seed).make();
    texts.push_back(to_json(r));
    // The text written straight is the dump of the file's value tree.
    EXPECT_EQ(texts.back(), file_value(r).dump()) << "seed " << seed;
    auto back = from_json(texts.back());
    ASSERT_TRUE(back) << seed << ": " << back.error().to_string();
    EXPECT_EQ(*back, r) << "seed " << seed;
  }
  // All texts go to Python in one call after the loop, instead of one call for each seed.
  auto python = records_test::python_dumps(texts, "sorted");
  OMBREL_REQUIRE_REFERENCE(python, "python3 is not installed");
  // On a mismatch the first returned line is shown, as it may hold the reason; the check for empty
  // keeps front() from being called on no lines.
  ASSERT_EQ(python->size(), texts.size()) << (python->empty() ? "" : python->front());
  // Seeds start at 1 and indexes at 0, so text i came from seed i + 1.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*python)[i], texts[i]) << "seed " << i + 1;
}

}  // namespace
}  // namespace ombrel_runner::bus::store
