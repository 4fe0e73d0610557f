// Session links with a live message bus, over the real endpoint and from
// real processes (the stand of link_stand.hpp): the mail a session's link
// gets, the calls it makes, and the agent state it reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "link_stand.hpp"
#include "runner/monitor/claude_monitor.hpp"
#include "runner/ws/lists.hpp"

namespace ombrel_runner::endpoint::link {
namespace {

using namespace linktest;
using json = nlohmann::json;

const std::string kWelcomeMail =
    R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["settings","state","mail"]})";

struct BusStand : Stand {
  explicit BusStand(WithBus with = {}) : Stand(std::move(with)) {}

  // The user sends `text` to the mailbox; the bus's answer.
  ombrel_connector::bus::Answer from_user(const std::string& to, const std::string& text,
                                          ombrel_proto::BusLevel level = ombrel_proto::BusLevel::norm) {
    return on_io([&]() -> asio::awaitable<ombrel_connector::bus::Answer> {
      auto facts = co_await bus->reconcile();
      co_return co_await bus->send(ombrel_proto::Sender::host(), std::nullopt, to, text, facts, std::nullopt, 0, false,
                                   level);
    });
  }

  // The user's cancel of a message, under way: its refusal text, or none.
  std::future<std::optional<std::string>> cancel(const std::string& msg_id) {
    return asio::co_spawn(io, bus->host_cancel(msg_id), asio::use_future);
  }

  // The mailbox's queued messages and those its plugin holds.
  std::pair<std::size_t, std::size_t> queued_and_held(const std::string& mb) {
    auto r = bus->registry();
    const auto q = r->queues.find(mb);
    const auto p = r->pending.find(mb);
    return {q == r->queues.end() ? 0 : q->second.size(), p == r->pending.end() ? 0 : p->second.size()};
  }

  // Whether the user's log shows the message in that state.
  bool status_is(const std::string& msg_id, ombrel_proto::BusMessageStatus::Kind kind) {
    return on_io([&]() -> asio::awaitable<bool> {
      auto [view, log] = co_await bus->state_view();
      for (const auto& m : log)
        if (m.msg_id == msg_id) co_return m.status.kind() == kind;
      co_return false;
    });
  }
  bool delivered(const std::string& msg_id) {
    return status_is(msg_id, ombrel_proto::BusMessageStatus::Kind::Delivered);
  }
};

TEST(LinkBus, WaitingMailFollowsTheWelcomeAndASendArrivesAsAMailLine) {
  BusStand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid, "alpha");
  const std::string mb = s.mailbox(id);
  ASSERT_FALSE(mb.empty());

  // Before the link: the message waits for it.
  const auto first = s.from_user(mb, "before the link");
  ASSERT_EQ(first.result(), "queued");

  a->connect();
  a->send(hello("S1"));
  EXPECT_EQ(a->line(), kWelcomeMail);
  const json waiting = read_json(a->line());
  EXPECT_EQ(waiting["op"], "mail");
  EXPECT_NE(waiting["text"].get<std::string>().find("before the link"), std::string::npos) << waiting.dump();
  a->send(R"({"v":4,"op":"mailTaken","id":")" + waiting["id"].get<std::string>() + "\"}\n");
  a->send(R"({"v":4,"op":"mailDone","id":")" + waiting["id"].get<std::string>() + "\",\"ok\":true}\n");

  // With the link up and the first one done, a send is written at once.
  const std::string first_id = std::get<ombrel_connector::bus::Answer::Queued>(first.value).msg_id;
  EXPECT_EQ(waiting["id"], first_id);
  ASSERT_TRUE(eventually([&] { return s.delivered(first_id); }));
  json next;
  const auto second = s.from_user(mb, "over the link");
  EXPECT_EQ(second.result(), "sent");
  next = read_json(a->line());
  EXPECT_EQ(next["op"], "mail");
  EXPECT_NE(next["id"], waiting["id"]);
  EXPECT_NE(next["text"].get<std::string>().find("over the link"), std::string::npos) << next.dump();
  // The mail is the agent's: its pid and start.
  EXPECT_EQ(s.links->mail_owner(id).value_or("").rfind(std::to_string(a->pid) + ":", 0), 0u);
}

TEST(LinkBus, CallsOfOneReferenceAreAnsweredFromOneComputationAndTheSeventeenthIsRefused) {
  BusStand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid, "alpha");
  const auto other = s.add(std::nullopt, "beta");
  const std::string to = s.mailbox(other);
  ASSERT_FALSE(to.empty());
  ASSERT_FALSE(s.mailbox(id).empty());
  a->connect();
  a->send(hello("S1"));
  ASSERT_EQ(a->line(), kWelcomeMail);

  // While the sessions map is held no call can finish: sixteen are being
  // worked out, two of them under one reference, and a seventeenth comes.
  auto held = s.hold_sessions();
  std::string calls;
  const std::string send = R"({"op":"send","to":")" + to + R"(","text":"once"})";
  calls += R"({"v":4,"op":"call","ref":"same","req":)" + send + "}\n";
  calls += R"({"v":4,"op":"call","ref":"same","req":)" + send + "}\n";
  for (int i = 3; i <= 17; ++i)
    calls += R"({"v":4,"op":"call","ref":"c)" + std::to_string(i) + R"(","req":{"op":"list"}})" "\n";
  a->send(calls);
  EXPECT_EQ(a->line(), R"({"v":4,"op":"answer","ref":"c17","answer":{"reason":"refused: 16 calls are being worked out already","result":"refused"},"line":"refused: 16 calls are being worked out already"})");

  held.open();
  std::multimap<std::string, std::string> answers;
  for (int i = 0; i < 16; ++i) {
    const std::string line = a->line();
    const json j = read_json(line);
    ASSERT_EQ(j["op"], "answer") << line;
    answers.emplace(j["ref"].get<std::string>(), line);
  }
  EXPECT_EQ(answers.count("c17"), 0u);
  for (int i = 3; i <= 16; ++i) {
    const auto it = answers.find("c" + std::to_string(i));
    ASSERT_NE(it, answers.end()) << i;
    EXPECT_EQ(read_json(it->second)["answer"]["result"], "list");
  }
  // Both calls of the one reference got the same answer: one message.
  const auto [from, until] = answers.equal_range("same");
  ASSERT_EQ(std::distance(from, until), 2);
  EXPECT_EQ(from->second, std::next(from)->second);
  const json sent = read_json(from->second)["answer"];
  EXPECT_EQ(sent["result"], "queued") << sent.dump();
  const std::size_t messages = s.on_io([&]() -> asio::awaitable<std::size_t> {
    auto [view, log] = co_await s.bus->state_view();
    for (const auto& m : view.mailboxes)
      if (m.id == to) co_return m.queued;
    co_return 0;
  });
  EXPECT_EQ(messages, 1u);
}

// The bus's own link cases over this endpoint and real connections: mail
// the plugin never takes comes again after growing delays, its delivery
// puts a receipt on the sender's link, and mail taken when the link closes
// goes back to the queue, where it lapses and its sender is told.
TEST(LinkBus, UntakenMailComesAgainAReceiptReachesTheSenderAndTakenMailGoesBackWhenTheLinkCloses) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000'000);
  bus::BusTimings quick;
  quick.not_taken = std::chrono::milliseconds(1000);
  BusStand s(Stand::WithBus{quick, [clock] { return clock->load(); }});
  auto a = s.agent("S1");
  auto b = s.agent("S2");
  const auto id_a = s.add(a->pid, "alpha");
  const auto id_b = s.add(b->pid, "beta");
  const std::string mb_b = s.mailbox(id_b);
  ASSERT_FALSE(mb_b.empty());
  ASSERT_FALSE(s.mailbox(id_a).empty());
  for (auto* agent : {a.get(), b.get()}) agent->connect();
  a->send(hello("S1"));
  b->send(hello("S2"));
  ASSERT_EQ(a->line(), kWelcomeMail);
  ASSERT_EQ(b->line(), kWelcomeMail);

  auto send_to_b = [&](const std::string& ref, const std::string& text) {
    a->send(R"({"v":4,"op":"call","ref":")" + ref + R"(","req":{"op":"send","to":")" + mb_b + R"(","text":")" + text +
            "\"}}\n");
    const json answer = read_json(a->line());
    EXPECT_EQ(answer["ref"], ref);
    return answer["answer"];
  };
  EXPECT_EQ(send_to_b("r1", "hi")["result"], "sent");
  const json mail = read_json(b->line());
  ASSERT_EQ(mail["op"], "mail") << mail.dump();
  const std::string msg = mail["id"];

  // Never taken: back in the queue after the not-taken time, due again
  // after 5 s, then 10 s of the bus's clock, and written again each time.
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t at = clock->load();
    ASSERT_TRUE(eventually([&] { return s.queued_and_held(mb_b).first == 1; }));
    {
      auto r = s.bus->registry();
      delays.push_back(r->queues.at(mb_b).front().retry.not_before - at);
    }
    *clock += delays.back();
    s.bus->flush_link(mb_b, id_b);
    const json again = read_json(b->line());
    EXPECT_EQ(again["op"], "mail");
    EXPECT_EQ(again["id"], msg);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{5'000, 10'000}));

  // Taken and done: the sender's link gets the receipt.
  b->send(R"({"v":4,"op":"mailTaken","id":")" + msg + "\"}\n");
  b->send(R"({"v":4,"op":"mailDone","id":")" + msg + "\",\"ok\":true}\n");
  const json receipt = read_json(a->line());
  ASSERT_EQ(receipt["op"], "mail") << receipt.dump();
  EXPECT_NE(receipt["text"].get<std::string>().find("delivered: your message " + msg + " to " + mb_b),
            std::string::npos)
      << receipt.dump();
  a->send(R"({"v":4,"op":"mailTaken","id":")" + receipt["id"].get<std::string>() + "\"}\n");
  a->send(R"({"v":4,"op":"mailDone","id":")" + receipt["id"].get<std::string>() + "\",\"ok\":true}\n");

  // Taken, then the link closes before it is done: the plugin that took it
  // can no longer begin its turn, so it goes back to the queue.
  EXPECT_EQ(send_to_b("r2", "again")["result"], "sent");
  const json held = read_json(b->line());
  ASSERT_EQ(held["op"], "mail");
  b->send(R"({"v":4,"op":"mailTaken","id":")" + held["id"].get<std::string>() + "\"}\n");
  ASSERT_TRUE(eventually([&] {
    auto r = s.bus->registry();
    const auto p = r->pending.find(mb_b);
    return p != r->pending.end() && p->second.size() == 1 && p->second.front().stage == ombrel_proto::Via::Taken;
  }));
  b->end_input();
  EXPECT_EQ(b->line(), "<closed>");
  ASSERT_TRUE(eventually([&] { return !s.linked(id_b); }));
  EXPECT_EQ(s.queued_and_held(mb_b), (std::pair<std::size_t, std::size_t>{1, 0}));

  // Back in the queue, it lapses with the queue's 5 minutes, not the turn's
  // 30, and the sender hears of it.
  *clock += 300'000;
  s.bus->flush_link(s.mailbox(id_a), id_a);
  const json lapsed = read_json(a->line());
  ASSERT_EQ(lapsed["op"], "mail") << lapsed.dump();
  EXPECT_NE(lapsed["text"].get<std::string>().find("not delivered: your message " + held["id"].get<std::string>()),
            std::string::npos)
      << lapsed.dump();
  EXPECT_EQ(s.queued_and_held(mb_b), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// The user's urgent message goes whole into the running turn of a plugin
// that takes whole messages. The user's cancel then asks that plugin for it
// back over the link and has its word, or gives up once the withdrawal
// wait of 3 s is over; while one withdrawal is in flight a second is
// refused. A message not withdrawn stays the plugin's and is delivered.
TEST(LinkBus, TheUsersMessageHeldWholeIsWithdrawnOverTheLinkAtThePluginsWordOrAfterThreeSeconds) {
  using Status = ombrel_proto::BusMessageStatus::Kind;
  BusStand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid, "alpha");
  const std::string mb = s.mailbox(id);
  ASSERT_FALSE(mb.empty());
  a->connect();
  a->send(hello("S1", R"(["mail","settings","state","urgWhole"])"));
  ASSERT_EQ(a->line(),
            R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["settings","state","mail","urgWhole"]})");

  const std::string kReached = "the message already reached the session";
  struct Case {
    const char* plugin;  // the plugin's `withdrawn`; none: it never answers
    std::optional<std::string> refusal;
  };
  const Case cases[] = {{"true", std::nullopt}, {"false", kReached}, {nullptr, kReached}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin ? c.plugin : "silent");
    EXPECT_EQ(s.from_user(mb, "stop what you do", ombrel_proto::BusLevel::urg).result(), "sent");
    const json mail = read_json(a->line());
    ASSERT_EQ(mail["op"], "mail") << mail.dump();
    EXPECT_EQ(mail["whole"], true);
    EXPECT_EQ(mail["level"], "urg");
    const std::string msg = mail["id"];
    a->send(R"({"v":4,"op":"mailTaken","id":")" + msg + "\"}\n");

    const auto asked = std::chrono::steady_clock::now();
    auto cancel = s.cancel(msg);
    const json withdraw = read_json(a->line());
    EXPECT_EQ(withdraw, json::parse(R"({"v":4,"op":"mailWithdraw","id":")" + msg + "\"}"));
    if (c.plugin) {
      a->send(R"({"v":4,"op":"mailWithdrawn","id":")" + msg + R"(","withdrawn":)" + c.plugin + "}\n");
    } else {
      EXPECT_EQ(s.cancel(msg).get(), "the message is being withdrawn already");
    }
    EXPECT_EQ(cancel.get(), c.refusal);
    if (!c.plugin) {
      EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    }
    if (!c.refusal) {
      EXPECT_TRUE(s.status_is(msg, Status::Canceled));
      EXPECT_EQ(s.queued_and_held(mb), (std::pair<std::size_t, std::size_t>{0, 0}));
      continue;
    }
    // Not withdrawn: still in the plugin's hands, and delivered once done.
    EXPECT_EQ(s.queued_and_held(mb), (std::pair<std::size_t, std::size_t>{0, 1}));
    a->send(R"({"v":4,"op":"mailDone","id":")" + msg + "\",\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return s.delivered(msg); }));
  }
}

TEST(LinkBus, ACompactingReportShowsInTheSessionsListAndItsCountsInBothContextEvents) {
  BusStand s;
  auto heard = s.changes.subscribe();
  auto a = s.agent("S1");
  const auto id = s.add(a->pid, "alpha");
  // The session runs the agent session the link introduces itself with.
  s.on_io([&]() -> asio::awaitable<void> {
    auto guard = co_await s.sessions->mutex.lock();
    s.sessions->map.at(id).conversation = "S1";
  });
  // The agent monitor over the same sessions, reading the stand's Claude
  // home (no transcript: the counts can only come from the link).
  session::Events events = session::new_events();
  auto sent = events.subscribe();
  claude_monitor::MonitorArgs args;
  args.sessions = s.sessions;
  args.claude = ombrel_claude_state::ClaudeHome{s.dir / "claude"};
  args.codex = ombrel_codex_state::CodexHome{s.dir / "codex"};
  args.changes = s.changes;
  args.events = events;
  args.pool = std::make_shared<ombrel_config_common::async::BlockingPool>(1);
  claude_monitor::Monitor monitor(std::move(args));
  // The context events of one monitor pass.
  auto contexts = [&] {
    s.on_io([&]() -> asio::awaitable<void> { co_await monitor.pass(); });
    std::vector<json> out;
    while (auto m = sent.try_receive())
      if (m->message) {
        json j = read_json(*m->message);
        if (j["ev"] == "context") out.push_back(std::move(j));
      }
    return out;
  };
  EXPECT_TRUE(contexts().empty());

  a->connect();
  a->send(hello("S1"));
  ASSERT_EQ(a->line(), kWelcomeMail);
  auto drained = [&] {
    int n = 0;
    while (auto m = heard.try_receive()) ++n;
    return n;
  };
  drained();
  auto listed = [&] {
    return s.on_io([&]() -> asio::awaitable<ws::conn::SessionSnapshot> {
      auto guard = co_await s.sessions->mutex.lock();
      co_return ws::conn::session_snapshot(s.sessions->map.at(id), ws::conn::MailDefault::Unset);
    });
  };
  struct Case {
    const char* phase;
    bool compacting;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"compacting", true, 150000}, {"working", false, 20000}, {"compacting", true, 190000}, {"idle", false, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string tokens = std::to_string(c.tokens);
    a->send(std::string(R"({"v":4,"op":"state","at":5,"phase":")") + c.phase + R"(","contextTokens":)" + tokens +
            R"(,"contextWindow":200000,"contextPercent":75,"model":"m1","agents":2})" "\n");
    ASSERT_TRUE(eventually([&] {
      auto r = s.report(id);
      return r && r->phase == c.phase && r->context_tokens == c.tokens;
    }));
    EXPECT_TRUE(eventually([&] { return drained() > 0; }));
    EXPECT_EQ(listed().compacting, c.compacting);
    const auto report = s.report(id);
    EXPECT_EQ(report->context_tokens, c.tokens);
    EXPECT_EQ(report->context_window, 200000u);

    const auto events = contexts();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["session_id"], id.to_string());
    EXPECT_EQ(events[0]["used_tokens"], c.tokens);
    EXPECT_EQ(events[0]["window_tokens"], 200000);
    EXPECT_EQ(events[0]["window_source"], "agent");
    EXPECT_EQ(events[0]["model"], "m1");
    EXPECT_EQ(events[0]["agents"], 2);

    // The sessions list sends its own context event after its rows: it
    // must say what the monitor's says, or it would undo the link's counts
    // on the client until they next change.
    const auto rows = ws::conn::listed_sessions({listed()}, s.dir / "claude", s.dir / "codex");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].context);
    EXPECT_EQ(rows[0].context->used_tokens, c.tokens);
    EXPECT_EQ(rows[0].context->window_tokens, 200000u);
    EXPECT_EQ(rows[0].context->window_source, "agent");
    EXPECT_EQ(rows[0].context->model, "m1");
    EXPECT_EQ(rows[0].context->agents, 2u);
    EXPECT_EQ(rows[0].row.compacting, c.compacting);
  }

  // The link's end clears the report, and with it the mark.
  a->send(R"({"v":4,"op":"end","reason":"bye"})" "\n");
  ASSERT_TRUE(eventually([&] { return !s.linked(id); }));
  EXPECT_FALSE(listed().compacting);
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link
