// The attention count in a real file: it follows the runners' `unread`
// events as they pass through the fan-out table, is written only when the
// number changes, drops a runner's sessions when its link closes, and never
// parses frames other than events. Event texts are written by Python's json.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_env.hpp"
#include "hub/attention.hpp"
#include "hub/fanout.hpp"
#include "hub/python_texts.hpp"
#include "hub/stores_support.hpp"

using namespace ombrel_hub_engine;
using ombrel_proto::Frame;
using ombrel_proto::FrameKind;

namespace {

// Gives the frame a runner's link would carry: the Event kind byte followed by the JSON text as it
// stands.
Frame event(const std::string& text) { return ombrel_proto::build_json(FrameKind::Event, text); }

// The count is plain decimal digits with no line feed after them, so the tests compare the whole
// text, for example "12".
std::string file_of(const attention::AttentionTracker& t) { return ombrel_test::slurp(t.path()); }

// unread(SID, True) and the like: an "unread" event as the runner writes it.
const std::string kUnreadDef =
    "def unread(sid, on): return D({'ev':'unread','session_id':sid,'unread':on,"
    "'unread_since':1700000000000,'now_ms':1700000000500,'quiet':False})\n"
    "def nested(levels):\n"
    "  v = []\n"
    "  for _ in range(levels - 2): v = [v]\n"
    "  return D({'ev':'unread','session_id':SID2,'unread':True,'x':v})\n";

}  // namespace

TEST(Attention, TheFileFollowsUnreadEventsAndClosedRunners) {
  // The tests below pick these by index: 0 and 1 set and clear SID with `ev` as the last key, 2 to
  // 4 set three different sessions.
  PYTHON_TEXTS(texts,
               {"D({'session_id':SID,'unread':True,'ev':'unread'})",
                "D({'session_id':SID,'unread':False,'ev':'unread'})",
                "unread(SID, True)", "unread(SID2, True)", "unread('a1a1a1a1-0000-4000-8000-000000000003', True)"},
               kUnreadDef);
  ombrel_test::TempDir dir;
  const auto path = dir.path() / "attention";
  hub_test::spit(path, "17");  // what an earlier run left
  fanout::Fanout table{attention::AttentionTracker(path)};
  // Refers to the tracker inside the table, so it is good only while `table` lives.
  const auto& tracker = *table.attention();
  // The tracker writes its own starting count when it is built, so the 17 is gone before a runner
  // opens or an event arrives.
  EXPECT_EQ(ombrel_test::slurp(path), "0");

  const std::uint64_t generation = table.open_runner("local");
  table.dispatch("local", event(texts[0]));
  EXPECT_EQ(ombrel_test::slurp(path), "1");
  // The text alone could not tell a skipped write from writing "1" over "1"; the file's stamp can.
  const auto written = hub_test::stamp_of(path);
  table.dispatch("local", event(texts[0]));
  EXPECT_EQ(hub_test::stamp_of(path), written);
  table.dispatch("local", event(texts[1]));
  EXPECT_EQ(ombrel_test::slurp(path), "0");

  // Three sessions of "local", two of "r2" (one id under both runners).
  for (int i : {2, 3, 4}) table.dispatch("local", event(texts[i]));
  // Both ids are already counted under "local" and count again here, 3 + 2 = 5: a session is
  // counted per runner, not by its id alone.
  for (int i : {2, 3}) table.dispatch("r2", event(texts[i]));
  EXPECT_EQ(file_of(tracker), "5");
  // A close that names another generation is refused and must leave the runner's sessions counted;
  // only the number open_runner returned takes the three away, 5 - 3 = 2.
  EXPECT_FALSE(table.close_runner("local", generation + 1));
  EXPECT_EQ(file_of(tracker), "5");
  EXPECT_TRUE(table.close_runner("local", generation));
  EXPECT_EQ(file_of(tracker), "2");
  EXPECT_EQ(tracker.count(), 2u);

  // A runner with nothing counted changes nothing.
  const auto before = hub_test::stamp_of(path);
  tracker.forget_runner("local");
  tracker.forget_runner("never");
  EXPECT_EQ(hub_test::stamp_of(path), before);
  // Numbers of more than one digit.
  for (int n = 0; n < 10; ++n) {
    // Starting at 10 keeps the suffix at two digits, so the last group has the 12 digits a UUID
    // needs. Ten new sessions on top of the 2 left give 12.
    const auto sid = "a1a1a1a1-0000-4000-8000-0000000001" + std::to_string(10 + n);
    tracker.observe("r3", event(R"({"ev":"unread","session_id":")" + sid + R"(","unread":true})"));
  }
  EXPECT_EQ(file_of(tracker), "12");
}

TEST(Attention, WhatIsNotAChangeWritesNothing) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string expr;  // Python
    std::size_t count;  // after the frame, from one counted session
  };
  // Each row meets a tracker that already counts SID, so 1 means the frame changed nothing, 2 that
  // SID2 was added and 0 that SID was cleared. In nested(n) the object is one level, the innermost
  // list another and the loop adds n - 2, so the two rows sit on either side of the depth limit:
  // 127 is read, 128 is not.
  const std::vector<Case> cases = {
      {"a second object after the event", 2, "unread(SID2, True) + D({})", 1},
      {"other text after the event", 2, "unread(SID2, True) + ' x'", 1},
      {"white space after the event", 2, "unread(SID2, True) + ' \\t\\r\\n'", 2},
      {"nested 128 levels deep", 2, "nested(128)", 1},
      {"nested 127 levels deep", 2, "nested(127)", 2},
      {"false for a session never counted", 2, "unread(SID2, False)", 1},
      {"true for the session already counted", 2, "unread(SID, True)", 1},
      {"another event", 2, "D({'ev':'bell','session_id':SID2})", 1},
      {"unread as a text", 2, "D({'ev':'unread','session_id':SID2,'unread':'true'})", 1},
      {"a session id that is no UUID", 2, "D({'ev':'unread','session_id':'s-1','unread':True})", 1},
      {"not JSON", 2, "'unread'", 1},
      {"an empty event", 2, "''", 1},
      {"the event in a Control frame", 3, "unread(SID2, True)", 1},
      {"the event in a ControlEvent frame", 17, "unread(SID2, True)", 1},
      {"false for the counted session", 2, "unread(SID, False)", 0},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.expr);
  // Goes last so that texts[i] still belongs to cases[i] and texts.back() is the event that sets
  // up each case.
  exprs.push_back("unread(SID, True)");
  PYTHON_TEXTS(texts, exprs, kUnreadDef);
  const std::string& counted = texts.back();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ombrel_test::TempDir dir;
    attention::AttentionTracker tracker(dir.path() / "attention");
    tracker.observe("local", event(counted));
    ASSERT_EQ(file_of(tracker), "1");
    const auto before = hub_test::stamp_of(tracker.path());

    // Put together by hand because the kind differs by row; with the empty text the frame is the
    // kind byte alone.
    Frame frame{c.kind};
    frame.insert(frame.end(), texts[i].begin(), texts[i].end());
    tracker.observe("local", frame);
    EXPECT_EQ(tracker.count(), c.count) << c.name;
    EXPECT_EQ(file_of(tracker), std::to_string(c.count)) << c.name;
    // Checks both directions: the stamp must stay when the count stays 1 and must move when it
    // becomes 0 or 2. A new row that changes the sessions but ends at 1 would not fit this test.
    EXPECT_EQ(hub_test::stamp_of(tracker.path()) == before, c.count == 1) << c.name;
  }
}

TEST(Attention, OnlyEventFramesAreRead) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  ombrel_test::TempDir dir;
  // The second argument takes the place of the tracker's event reader. This one counts its calls
  // and passes the text on to the real reader, so the last event is still counted.
  attention::AttentionTracker tracker(dir.path() / "attention", [reads](std::string_view text) {
    reads->fetch_add(1);
    return codec::read_event(text);
  });
  const std::string text = R"({"ev":"unread","session_id":")" + std::string(hub_test::kSessionA) + R"(","unread":true})";
  const auto sid = ombrel_config_common::Uuid::parse(hub_test::kSessionA).value();
  // Only a view of the bytes in `text`, which has to outlive it.
  const ombrel_proto::Bytes payload{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};

  // Apart from the empty frame, these all carry a text that would count if it were read, so only
  // the frame kind can keep it out.
  const std::vector<Frame> ignored = {
      Frame{},
      ombrel_proto::build_stream(FrameKind::Stdout, sid, 1, payload),
      ombrel_proto::build_json(FrameKind::Control, text),
      ombrel_proto::build_stream(FrameKind::Graphics, sid, 0, payload),
      ombrel_proto::build_stream(FrameKind::Stdin, sid, 1, payload),
      ombrel_proto::build_json(FrameKind::ControlEvent, text),
  };
  for (const auto& f : ignored) tracker.observe("local", f);
  // A count of 0 alone would not show that the parser was left alone; the number of reads does.
  EXPECT_EQ(reads->load(), 0);
  EXPECT_EQ(tracker.count(), 0u);

  tracker.observe("local", event(text));
  EXPECT_EQ(reads->load(), 1);
  EXPECT_EQ(file_of(tracker), "1");
}

TEST(Attention, AFailedWriteIsMadeGoodByTheNextChange) {
  ombrel_test::TempDir dir;
  const auto folder = dir.path() / "state";
  // No folder yet: the writes fail and are forgotten.
  attention::AttentionTracker tracker(folder / "attention");
  const std::string on = R"({"ev":"unread","session_id":")" + std::string(hub_test::kSessionA) + R"(","unread":true})";
  const std::string other = R"({"ev":"unread","session_id":")" + std::string(hub_test::kSessionB) + R"(","unread":true})";
  tracker.observe("local", event(on));
  // The count in memory moves on even though the file could not be written.
  EXPECT_EQ(tracker.count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "attention"));

  std::filesystem::create_directory(folder);
  // It has to be a different session: sending `on` again would change nothing and so write
  // nothing. The file then gets the whole count, 2, including the change whose write failed.
  tracker.observe("local", event(other));
  EXPECT_EQ(ombrel_test::slurp(folder / "attention"), "2");
}

TEST(Attention, ConcurrentChangesLeaveTheLastCountInTheFile) {
  ombrel_test::TempDir dir;
  attention::AttentionTracker tracker(dir.path() / "attention");
  // Each runner's reader sets 12 sessions, then clears every other one.
  auto reader = [&](std::string runner) {
    // The first pass sets sessions 0 to 11, the second clears the even ones, which leaves 6 for
    // each runner and 4 * 6 = 24 in all. The runners use the same ids, so this also relies on
    // counting per runner.
    for (int pass = 0; pass < 2; ++pass) {
      for (int n = 0; n < 12; ++n) {
        if (pass == 1 && n % 2 == 1) continue;
        const auto sid = fmt::format("a1a1a1a1-0000-4000-8000-{:012}", n);
        tracker.observe(runner, event(fmt::format(R"({{"ev":"unread","session_id":"{}","unread":{}}})", sid,
                                                  pass == 0 ? "true" : "false")));
      }
    }
  };
  std::vector<std::thread> readers;
  for (const char* runner : {"local", "r2", "r3", "r4"}) readers.emplace_back(reader, runner);
  for (auto& t : readers) t.join();
  EXPECT_EQ(tracker.count(), 24u);
  // Equal to the count only if writes land in the order of the changes; an older number written
  // late would stay in the file, as no further change follows to replace it.
  EXPECT_EQ(file_of(tracker), "24");
}
