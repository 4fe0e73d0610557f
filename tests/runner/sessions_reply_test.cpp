// The sessions list: its messages, their order and their frames.
#include "runner/ws/sessions_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace ombrel_runner::ws::conn {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionHandle;
using session::SessionId;

// Holds n running sessions for a test. Their ids are random, so creation order says nothing about
// map order; `ids` records the map's own order, which lets a test say "session 1" and mean the
// second one the listing visits. The task ends stay in `ends`, so they live as long as the fixture
// instead of ending with each loop pass.
struct Live {
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::vector<SessionId> ids;  // in map order
  std::vector<session::TaskEnds> ends;

  explicit Live(int n) {
    for (int i = 0; i < n; ++i) {
      auto [h, e] = session::new_handle(ombrel_config_common::Uuid::v4(),
                                        std::make_shared<Doorbell>(test::io().get_executor()), session::Activity::Running);
      sessions->map.emplace(h.session_id, h);
      ends.push_back(std::move(e));
    }
    // Read only after the last insert, since a later random id can sort ahead of an earlier one.
    for (const auto& [id, h] : sessions->map) ids.push_back(id);
  }
  const SessionHandle& at(std::size_t i) { return sessions->map.at(ids[i]); }
};

// Checks the leading kind byte and parses what follows it as JSON. The tests expect 3 in front of
// a reply and 2 in front of an event.
json body(const Message& m, char kind) {
  EXPECT_FALSE(m.empty());
  EXPECT_EQ(m[0], kind);
  return json::parse(m.substr(1));
}

// Runs send_sessions to its end and returns the messages it produced. The snapshot taken of a
// session is just its id, so `job` receives plain ids and can build rows without touching the
// handles. The pool is declared outside the coroutine and so outlives the work awaited on it.
std::vector<Message> listing(Live& live, std::uint64_t id,
                             std::function<std::vector<ListedSession>(std::vector<SessionId>)> job) {
  ombrel_config_common::async::BlockingPool pool(1);
  return test::run_async<std::vector<Message>>([&]() -> asio::awaitable<std::vector<Message>> {
    std::function<SessionId(const SessionHandle&)> snap = [](const SessionHandle& h) { return h.session_id; };
    co_return co_await send_sessions<SessionId>(id, *live.sessions, std::move(snap), std::move(job), pool);
  });
}

TEST(SessionsReplySendSessions, ThreeSessionsInOrder) {
  Live live(3);
  // Each session gets a different state: 0 is quiet with no alert, 1 is muted, 2 has a quiet alert
  // since 1234.
  live.at(1).cells->muted.store(true);
  live.at(2).cells->alert_since.store(1234);
  live.at(2).cells->alert_quiet.store(true);
  live.at(0).cells->alert_quiet.store(true);  // quiet without unread says nothing

  auto job = [](std::vector<SessionId> snaps) {
    std::vector<ListedSession> rows;
    for (std::size_t i = 0; i < snaps.size(); ++i) {
      ListedSession r;
      r.row.session_id = snaps[i];
      r.row.cwd = "/w" + std::to_string(i);
      // Session 1 gets 0, meaning no known activity, and must produce no activity event. Sessions
      // 0 and 2 get 1000 and 1002.
      r.last_activity_ms = i == 1 ? 0 : 1000 + static_cast<std::int64_t>(i);
      if (i == 2) {
        ombrel_proto::Event::Context c;
        c.used_tokens = 10;
        c.window_tokens = 200000;
        r.context = c;
      }
      rows.push_back(std::move(r));
    }
    return rows;
  };
  const auto msgs = listing(live, 7, job);

  std::vector<std::string> shape;
  for (const auto& m : msgs) {
    const auto j = json::parse(m.substr(1));
    // A reply names itself under "op", an event under "ev".
    shape.push_back(j.contains("op") ? j["op"].get<std::string>() : j["ev"].get<std::string>());
  }
  // The reply comes first, so a client knows the sessions before events refer to them. Two
  // activity events (sessions 0 and 2) and one context event (session 2) follow, then a mute and
  // unread pair for each of the three sessions.
  EXPECT_EQ(shape, (std::vector<std::string>{"sessions", "activity", "activity", "context", "mute", "unread", "mute",
                                             "unread", "mute", "unread"}));

  const auto reply = body(msgs[0], 3);
  EXPECT_EQ(reply["id"], 7);
  ASSERT_EQ(reply["sessions"].size(), 3u);
  EXPECT_EQ(reply["sessions"][1]["cwd"], "/w1");

  const auto act = body(msgs[1], 2);
  EXPECT_EQ(act["session_id"], live.ids[0].to_string());
  EXPECT_EQ(act["last_ts"], 1000);
  const auto ctx = body(msgs[3], 2);
  EXPECT_EQ(ctx["session_id"], live.ids[2].to_string());
  EXPECT_EQ(ctx["used_tokens"], 10);
  // Both events must carry the same time, so a client can compare ages within one listing.
  EXPECT_EQ(ctx["now_ms"], act["now_ms"]);

  for (int i = 0; i < 3; ++i) {
    // The pairs start at index 4: session 2 has its mute at 8 and its unread at 9.
    const auto mute = body(msgs[4 + 2 * i], 2);
    const auto unread = body(msgs[5 + 2 * i], 2);
    EXPECT_EQ(mute["session_id"], live.ids[i].to_string());
    EXPECT_EQ(mute["muted"], i == 1);
    EXPECT_EQ(unread["unread"], i == 2);
    EXPECT_EQ(unread["unread_since"], i == 2 ? 1234 : 0);
    EXPECT_GE(unread["now_ms"].get<std::int64_t>(), 1);
    // The default covers an event that leaves "quiet" out. Session 0 has the flag set but no
    // alert, so it must read as false here.
    EXPECT_EQ(unread.value("quiet", false), i == 2);
  }
}

TEST(SessionsReplySendSessions, EmptyMapAndFailedJob) {
  Live none(0);
  // With no sessions the reply is still sent, as an empty list, because the asker waits for an
  // answer to its id.
  auto empty = listing(none, 0, [](std::vector<SessionId>) { return std::vector<ListedSession>{}; });
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], std::string("\x03") + R"({"op":"sessions","id":0,"sessions":[]})");

  Live two(2);
  // A throwing job ends in the same empty reply, with id 9. The two live sessions get no mute or
  // unread events, and the exception does not reach the caller.
  auto failed = listing(two, 9, [](std::vector<SessionId>) -> std::vector<ListedSession> {
    throw std::runtime_error("the agents' files could not be read");
  });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], std::string("\x03") + R"({"op":"sessions","id":9,"sessions":[]})");
}

TEST(SessionsReplyFrames, KindByteThenJson) {
  // The byte 0xFF is not valid UTF-8. It comes out as the replacement character U+FFFD, the bytes
  // EF BF BD, so the frame stays valid JSON.
  const auto r = reply_frame(ombrel_proto::Reply::Error{5, "bad \xff text"});
  EXPECT_EQ(r, std::string("\x03") + R"({"op":"error","id":5,"message":"bad )" + "\xEF\xBF\xBD" + R"( text"})");
  std::string long_message(5000, 'x');
  const auto big = reply_frame(ombrel_proto::Reply::Error{1, long_message});
  // One kind byte, the JSON around an empty message, and 5000 characters: a long message is not
  // cut.
  EXPECT_EQ(big.size(), 1 + std::string(R"({"op":"error","id":1,"message":""})").size() + 5000);
  const auto e = event_frame(ombrel_proto::Event::Mute{SessionId{}, true});
  EXPECT_EQ(e[0], '\x02');
  EXPECT_EQ(json::parse(e.substr(1))["muted"], true);
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
