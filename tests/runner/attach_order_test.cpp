// The `attached` reply comes before anything of the view it makes, over a
// real link (a Beast client on an AF_UNIX socket, the runner's connection
// task on two threads): a client holds early output frames, but an event
// that overtakes the reply (the session's end, its mute) is lost to the new
// view. Each attach is repeated on fresh links, since the order is a race
// that goes one way or the other from one attach to the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/uuid.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;

constexpr int kRepeats = 30;

json body_or_discarded(const Received& r) { return json::parse(r.bytes.substr(1), nullptr, false); }

// The event kind of a message about session `sid`, or "" for any other.
std::string event_of(const Received& r, const std::string& sid) {
  if (!is_event(r)) return "";
  const json j = body_or_discarded(r);
  if (!j.is_object() || j.value("session_id", "") != sid) return "";
  return j.value("ev", "");
}

json attach_request(std::uint64_t id, const std::string& sid, std::optional<std::uint64_t> since = std::nullopt) {
  json a = {{"op", "attach"}, {"id", id}, {"session_id", sid}, {"label", "order"}, {"kind", "cli"}, {"access", "rw"}};
  if (since) a["since_seq"] = *since;
  return a;
}

// Sends the attach and reads up to its reply: what came before it, and the
// reply (null when none came).
struct Attached {
  std::vector<Received> before;
  json reply;
};
Attached attach(WsClient& c, const json& request) {
  Attached a;
  EXPECT_TRUE(c.send(control(request.dump())));
  const std::uint64_t id = request["id"];
  while (auto r = c.next()) {
    if (reply_id(*r) == id) {
      a.reply = body_or_discarded(*r);
      return a;
    }
    a.before.push_back(std::move(*r));
  }
  ADD_FAILURE() << "no reply to the attach";
  return a;
}

// What of the new view of `sid` came before its reply: its output, and its
// events. A list push (a `sessions` reply with id 0, then its events) may
// come at any time and carries `mute` and `unread` events of every session;
// those are not the view's.
std::vector<std::string> views_before_reply(const std::vector<Received>& before, const std::string& sid) {
  const std::string sb = id_bytes(sid);
  std::vector<std::string> found;
  bool list_push = false;
  for (const auto& m : before) {
    if (is_control(m) && reply_id(m) == 0u) list_push = true;
    if (is_stdout(m) && m.bytes.compare(1, 16, sb) == 0) found.push_back("stdout " + std::to_string(seq_of(m)));
    const std::string ev = event_of(m, sid);
    if (ev.empty() || ev == "activity" || ev == "context") continue;
    if (list_push && (ev == "mute" || ev == "unread")) continue;
    found.push_back(ev);
  }
  return found;
}

// The view's next event of one of `kinds` after the reply, skipping the rest.
std::string next_event(WsClient& c, const std::string& sid, std::initializer_list<std::string_view> kinds) {
  auto r = c.until([&](const Received& m) {
    const std::string ev = event_of(m, sid);
    for (auto k : kinds)
      if (ev == k) return true;
    return false;
  });
  return r ? event_of(*r, sid) + " " + body_or_discarded(*r).dump() : "none";
}

TEST(AttachOrder, TheReplyComesBeforeTheViewsOutputAndEvents) {
  TestRunner runner(resolved_with({{"cat", "/bin/cat", {}}, {"bye", "/bin/sh", {"-c", "printf 'bye\\n'; exit 3"}}}));
  WsClient setup(runner.socket());

  // A session that has ended: views still attach to it.
  const json bye = setup.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "bye"}});
  ASSERT_EQ(bye["op"], "spawned") << bye.dump();
  const std::string dead = bye["session_id"];
  ASSERT_EQ(setup.ask(attach_request(2, dead))["op"], "attached");
  ASSERT_NE(next_event(setup, dead, {"exit"}), "none");

  // A live session with output kept in its ring, muted, so that every new
  // view is told so right after its reply.
  const json cat = setup.ask({{"op", "spawn"}, {"id", 3}, {"session_type", "cat"}});
  ASSERT_EQ(cat["op"], "spawned") << cat.dump();
  const std::string live = cat["session_id"];
  const auto live_id = *ombrel_config_common::Uuid::parse(live);
  const json first = setup.ask(attach_request(4, live));
  ASSERT_EQ(first["op"], "attached");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(setup.send(stdin_frame(live_id, "line " + std::to_string(i) + "\n")));
  std::string echoed;
  ASSERT_TRUE(setup.until([&](const Received& m) {
    if (is_stdout(m) && m.bytes.compare(1, 16, id_bytes(live)) == 0) echoed += m.bytes.substr(25);
    // The terminal's echo and cat's copy of a line may come apart when the
    // lines arrive faster than cat reads them: wait for both copies.
    const auto first_copy = echoed.find("line 19\r\n");
    return first_copy != std::string::npos && echoed.find("line 19\r\n", first_copy + 1) != std::string::npos;
  }));
  ASSERT_EQ(setup.ask({{"op", "mute"}, {"id", 5}, {"session_id", live}, {"on", true}})["op"], "ok");
  const std::uint64_t since = first["base_seq"];

  for (int i = 0; i < kRepeats; ++i) {
    SCOPED_TRACE("repetition " + std::to_string(i));
    {
      // A re-attach with the output it lacks replayed.
      WsClient c(runner.socket());
      const Attached a = attach(c, attach_request(10, live, since));
      ASSERT_EQ(a.reply.value("op", ""), "attached") << a.reply.dump();
      EXPECT_EQ(views_before_reply(a.before, live), std::vector<std::string>{});
      const std::string sb = id_bytes(live);
      auto replayed = c.until([&](const Received& m) { return is_stdout(m) && m.bytes.compare(1, 16, sb) == 0; });
      ASSERT_TRUE(replayed);
      EXPECT_EQ(seq_of(*replayed), since);
      EXPECT_EQ(next_event(c, live, {"mute"}).substr(0, 4), "mute");
    }
    {
      // A fresh view with the screen's snapshot.
      WsClient c(runner.socket());
      const Attached a = attach(c, attach_request(11, live));
      ASSERT_EQ(a.reply.value("op", ""), "attached") << a.reply.dump();
      EXPECT_NE(a.reply.value("snapshot_b64", ""), "");
      EXPECT_EQ(views_before_reply(a.before, live), std::vector<std::string>{});
      EXPECT_EQ(next_event(c, live, {"mute"}).substr(0, 4), "mute");
    }
    {
      // A view of the ended session: the reply, then its end.
      WsClient c(runner.socket());
      const Attached a = attach(c, attach_request(12, dead));
      ASSERT_EQ(a.reply.value("op", ""), "attached") << a.reply.dump();
      EXPECT_EQ(views_before_reply(a.before, dead), std::vector<std::string>{});
      const std::string exit = next_event(c, dead, {"exit", "status"});
      EXPECT_EQ(exit.substr(0, 4), "exit") << exit;
      const std::string status = next_event(c, dead, {"exit", "status"});
      EXPECT_EQ(status.substr(0, 6), "status") << status;
      EXPECT_NE(status.find("\"dead\""), std::string::npos) << status;
    }
  }
}

// Another view of the session on the same link hears of a new view by a
// presence event, which may come before or after the new view's reply (the
// views' output does not wait for requests). Either order reads the same:
// the event carries exactly the views and size of the reply.
TEST(AttachOrder, APresenceBesideTheReplyCarriesTheReplysViews) {
  TestRunner runner(resolved_with({{"cat", "/bin/cat", {}}}));
  WsClient setup(runner.socket());
  const json cat = setup.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "cat"}});
  ASSERT_EQ(cat["op"], "spawned") << cat.dump();
  const std::string sid = cat["session_id"];
  for (int i = 0; i < kRepeats; ++i) {
    SCOPED_TRACE("repetition " + std::to_string(i));
    WsClient c(runner.socket());
    const json first = c.ask(attach_request(10, sid));
    ASSERT_EQ(first["op"], "attached");
    // Views of earlier links may still be leaving. One that left after the
    // new view came would send its shorter list to both views of this link,
    // and the two views' events reach the link in either order; so the
    // second view comes once this link's first view is the only one.
    if (first["present"].size() > 1) {
      ASSERT_TRUE(c.until([&](const Received& m) {
        return event_of(m, sid) == "presence" && body_or_discarded(m)["views"].size() == 1;
      }));
    }
    EXPECT_TRUE(c.send(control(attach_request(11, sid).dump())));
    // The first presence that names the new view: the one sent with the reply.
    json reply, presence;
    std::vector<json> heard;
    const auto names_new_view = [&](const json& p) {
      for (const auto& v : p["views"])
        if (v["view_id"] == reply["view_id"]) return true;
      return false;
    };
    ASSERT_TRUE(c.until([&](const Received& m) {
      if (reply_id(m) == 11u) reply = body_or_discarded(m);
      if (event_of(m, sid) == "presence") heard.push_back(body_or_discarded(m));
      if (reply.is_null()) return false;
      for (const auto& p : heard)
        if (presence.is_null() && names_new_view(p)) presence = p;
      return !presence.is_null();
    }));
    ASSERT_EQ(reply.value("op", ""), "attached") << reply.dump();
    EXPECT_EQ(presence["views"], reply["present"]);
    EXPECT_EQ(presence["effective_size"], reply["effective_size"]);
  }
}

}  // namespace
}  // namespace ombrel_runner::test
