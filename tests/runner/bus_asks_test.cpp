// Questions to the user: a message held back by an "ask" rule, taken by the
// user's answer and let through or dropped, with the sender's receipt on its
// own link; questions put back at the end; lapsed questions telling their
// askers; and which mailboxes get every provider message put to the user.
// Each session's plugin link is a real socket pair.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/log_capture.hpp"
#include "connector/lines.hpp"
#include "runner/bus/asks.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using ombrel_connector::bus::Answer;
using Socket = asio::local::stream_protocol::socket;

// Session links over socket pairs: the bus writes at one end, the test
// reads at the other as the plugin would.
class PairLinks final : public MailLinks {
 public:
  void open(const SessionId& s, std::string owner) {
    std::lock_guard lock(mu_);
    auto& l = links_[s];
    l.owner = std::move(owner);
    l.ours = std::make_unique<Socket>(test::io());
    l.peer = std::make_unique<Socket>(test::io());
    asio::local::connect_pair(*l.ours, *l.peer);
  }
  std::optional<std::string> mail_owner(const SessionId& s) const override {
    std::lock_guard lock(mu_);
    auto it = links_.find(s);
    if (it == links_.end()) return std::nullopt;
    return it->second.owner;
  }
  bool takes_whole(const SessionId&) const override { return false; }
  bool send_mail(const SessionId& s, const ombrel_connector::wire::Mail& mail) override {
    std::lock_guard lock(mu_);
    auto it = links_.find(s);
    if (it == links_.end()) return false;
    boost::system::error_code ec;
    asio::write(*it->second.ours, asio::buffer(ombrel_connector::wire::to_line(mail)), ec);
    return !ec;
  }
  bool withdraw(const SessionId&, std::string_view) override { return false; }

  ombrel_connector::wire::Mail read_mail(const SessionId& s) {
    Link* l = nullptr;
    {
      std::lock_guard lock(mu_);
      l = &links_.at(s);
    }
    asio::read_until(*l->peer, l->in, '\n');
    std::istream is(&l->in);
    std::string line;
    std::getline(is, line);
    auto parsed = ombrel_connector::wire::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    return std::get<ombrel_connector::wire::Mail>(*parsed);
  }
  bool quiet(const SessionId& s) {
    std::lock_guard lock(mu_);
    auto& l = links_.at(s);
    char c;
    return ::recv(l.peer->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 && l.in.size() == 0;
  }

 private:
  struct Link {
    std::string owner;
    std::unique_ptr<Socket> ours;
    std::unique_ptr<Socket> peer;
    asio::streambuf in;
  };
  mutable std::mutex mu_;
  std::map<SessionId, Link> links_;
};

constexpr std::string_view kFromBus = "Ombrel Vask \u00b7 from bus\n";

class BusAskAnswers : public ::testing::Test {
 protected:
  BusAskAnswers() {
    runner_settings::BusRules rules;
    rules.gates.internal = ombrel_proto::Action::Ask;  // every session-to-session message is asked
    settings = std::make_shared<SwapCell<runner_settings::BusRules>>(rules);
    BusStart o;
    o.sessions = sessions;
    o.settings = settings;
    o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
    o.links = links;
    o.claude_home = dir.path() / "claude";
    o.clock = [clock = clock] { return clock->load(); };
    bus = Bus::start(test::io().get_executor(), std::move(o));
    links->open(a, "10:1");
    links->open(b, "20:2");
  }

  // A session in the table (no process: the bus reads only the handle).
  SessionId add(const std::string& name, const std::string& agent = "claude") {
    const SessionId id = SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(test::io().get_executor()),
                                      session::Activity::Waiting);
    h.session_type = agent;
    h.agent = agent;
    h.claude_mark = agent == "claude";
    if (agent == "codex") h.conversation = "T";
    h.cells->starting.store(agent == "codex");  // a Codex session still coming up
    h.set_agent_name(name);
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    return id;
  }
  std::string mailbox(const SessionId& s) { return bus->mailbox_id(s).value_or(""); }
  asio::awaitable<std::string> ask_from_a(std::string to) {
    auto facts = co_await bus->reconcile();
    auto answer = co_await bus->send(Sender::mailbox(mailbox(a)), Chain{}, std::move(to), "hello", facts,
                                     std::nullopt, 0, false, ombrel_proto::BusLevel::norm);
    EXPECT_EQ(answer.result(), "asked");
    if (answer.result() != "asked") co_return "";
    co_return std::get<Answer::Asked>(answer.value).msg_id;
  }

  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::shared_ptr<SwapCell<runner_settings::BusRules>> settings;
  std::shared_ptr<PairLinks> links = std::make_shared<PairLinks>();
  // Shared with the bus: its tasks may outlive the test.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::shared_ptr<Bus> bus;
  std::vector<session::TaskEnds> ends;
  const SessionId a = add("A");
  const SessionId b = add("B");
};

TEST_F(BusAskAnswers, LettingAMessageThroughDeliversItAndASecondAnswerFindsNothing) {
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    const std::string id = co_await ask_from_a(mailbox(b));
    const std::string mb_b = mailbox(b);
    EXPECT_TRUE(links->quiet(b));

    auto taken = bus->take_ask(id);
    EXPECT_TRUE(taken.has_value());
    EXPECT_FALSE(bus->take_ask(id).has_value());  // the second decision finds nothing
    if (!taken) co_return 1;
    EXPECT_EQ(co_await bus->answer_message(*taken, true), std::nullopt);

    const auto mail = links->read_mail(b);
    EXPECT_EQ(mail.id, id);
    EXPECT_NE(mail.text.find("hello"), std::string::npos);
    bus->mail_taken(b, mail.id);
    bus->mail_done(b, mail.id, true);
    const auto receipt = links->read_mail(a);
    EXPECT_EQ(receipt.text, std::string(kFromBus) + "delivered: your message " + id + " to " + mb_b +
                                " (\"B\") has now reached it.");

    // B's reply naming the message let through is asked about in turn.
    auto facts = co_await bus->reconcile();
    auto reply = co_await bus->send(Sender::mailbox(mb_b), Chain{}, mailbox(a), "thanks", facts, id, 0, false,
                                    ombrel_proto::BusLevel::norm);
    EXPECT_EQ(reply.result(), "asked");
    EXPECT_TRUE(links->quiet(a));
    co_return 0;
  }, 2);
}

TEST_F(BusAskAnswers, DenyingDropsTheMessageWithTheRefusalReceiptAndNoTextForTheUser) {
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    const std::string id = co_await ask_from_a(mailbox(b));
    auto taken = bus->take_ask(id);
    if (!taken) co_return 1;
    EXPECT_EQ(co_await bus->answer_message(*taken, false), std::nullopt);
    const auto receipt = links->read_mail(a);
    EXPECT_EQ(receipt.text, std::string(kFromBus) + "not delivered: the user did not let your message " + id +
                                " to " + mailbox(b) + " (\"B\") through.");
    EXPECT_TRUE(links->quiet(b));
    const std::string mb_b = mailbox(b);  // before the registry is locked
    auto r = bus->registry();
    EXPECT_FALSE(r->queues.contains(mb_b));
    co_return 0;
  }, 2);
}

TEST_F(BusAskAnswers, APutBackQuestionGoesLastAndKeepsItsTime) {
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    const std::string first = co_await ask_from_a(mailbox(b));
    *clock += 1'000;
    const std::string second = co_await ask_from_a(mailbox(b));
    auto taken = bus->take_ask(first);
    if (!taken) co_return 1;
    bus->put_back(*taken);
    auto r = bus->registry();
    EXPECT_EQ(r->asks.size(), 2u);
    EXPECT_EQ(r->asks.at(0).id, second);
    EXPECT_EQ(r->asks.at(1).id, first);
    EXPECT_EQ(r->asks.at(1).at, 1'000'000u);
    co_return 0;
  });
}

// A lapsed question to start a session tells its asker "not approved"; a
// lapsed question about a message is one event with one notice, the
// not-delivered receipt that the user did not let it through, whichever of
// the tick's pass or a link's flush finds it first.
TEST_F(BusAskAnswers, QuestionsThatLapseTellTheirAsker) {
  struct Case {
    const char* path;
    bool by_flush;
  };
  for (const auto& c : {Case{"the tick's pass", false}, Case{"a link's flush", true}}) {
    SCOPED_TRACE(c.path);
    test::run_async<int>([&]() -> asio::awaitable<int> {
      co_await bus->reconcile();
      const std::string mb_a = mailbox(a);
      const std::string msg = co_await ask_from_a(mailbox(b));
      {
        auto r = bus->registry();
        model::Ask spawn{"a-spawn", mb_a, clock->load(), {}};
        spawn.what.value = ombrel_proto::AskWhat::Spawn{"claude", "/w", "help"};
        r->asks.push_back(spawn);
        model::Ask young{"a-young", mb_a, clock->load() + 1, {}};
        young.what.value = ombrel_proto::AskWhat::Spawn{"claude", "/w", "later"};
        r->asks.push_back(young);
      }
      *clock += 300'000;
      if (c.by_flush) {
        bus->flush_link(mailbox(b), b);
      } else {
        co_await bus->pass();
      }
      co_await bus->pass();
      // One notice each: the message's receipt and the spawn question's
      // "not approved" (their order on the link is not fixed).
      std::set<std::string> told;
      for (int i = 0; i < 2; ++i) told.insert(links->read_mail(a).text);
      EXPECT_EQ(told, (std::set<std::string>{
                          std::string(kFromBus) + "not delivered: your message " + msg + " to " + mailbox(b) +
                              " (\"B\") was dropped \xe2\x80\x94 the user did not let it through within 5 min.",
                          std::string(kFromBus) + "not approved: your request a-spawn to start a claude session in /w "
                                                  "\xe2\x80\x94 nobody answered it in 5 minutes"}));
      // Nothing else was told: the user's next message to A is the next line
      // on its link (written after any held notice would be). Done, so that
      // A is free for the next case.
      auto facts = co_await bus->reconcile();
      auto marker = co_await bus->send(Sender::host(), std::nullopt, mb_a, "marker", facts, std::nullopt, 0, false,
                                       ombrel_proto::BusLevel::norm);
      EXPECT_EQ(marker.result(), "sent");
      const auto next = links->read_mail(a);
      EXPECT_NE(next.text.find("marker"), std::string::npos) << next.text;
      bus->mail_taken(a, next.id);
      bus->mail_done(a, next.id, true);
      auto r = bus->registry();
      EXPECT_EQ(r->asks.size(), 1u);
      if (!r->asks.empty()) {
        EXPECT_EQ(r->asks[0].id, "a-young");
      }
      r->asks.clear();
      co_return 0;
    }, 2);
  }
}

// A message let through to a provider that connected again, or was given a
// new credential, at the question's time or later is dropped; one from
// before the question is carried out.
TEST_F(BusAskAnswers, LetThroughToAProviderReplacedSinceIsDropped) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> replaced;
    std::optional<std::uint64_t> revoked;
    bool dropped;
  };
  const std::uint64_t at = clock->load();
  const std::vector<Case> cases = {
      {"replaced before the question", at - 1, std::nullopt, false},
      {"replaced at the question's time", at, std::nullopt, true},
      {"replaced after the question", at + 5, std::nullopt, true},
      {"revoked after the question", std::nullopt, at + 5, true},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::run_async<int>([&]() -> asio::awaitable<int> {
      co_await bus->reconcile();
      {
        auto r = bus->registry();
        r->providers.clear();
        model::Provider p;
        p.id = "pv-alpha";
        p.name = "alpha";
        p.link = model::Provider::Up;
        p.replaced_at_ms = c.replaced;
        p.revoked_at = c.revoked;
        r->providers.push_back(p);
      }
      model::Ask ask{new_id("m"), mailbox(a), at, {}};
      ask.what.value = ombrel_proto::AskWhat::Message{"pv-alpha", "hello", {}, ombrel_proto::BusLevel::norm, false};
      const auto answered = co_await bus->answer_message(ask, true);
      EXPECT_EQ(answered == std::optional<std::string>(std::string(kProviderGoneSince)), c.dropped)
          << answered.value_or("(none)");
      co_return 0;
    }, 2);
  }
}

TEST(BusAskNotice, TheWordsOfEachKind) {
  struct Case {
    ombrel_proto::AskWhat what;
    bool approved;
    std::string want;
  };
  ombrel_proto::AskWhat message, spawn, end;
  message.value = ombrel_proto::AskWhat::Message{"mb-k3x9q2", "t", {}, ombrel_proto::BusLevel::norm, false};
  spawn.value = ombrel_proto::AskWhat::Spawn{"codex", "/home/u/p", "why"};
  end.value = ombrel_proto::AskWhat::EndSession{SessionId{}, "done"};
  const std::vector<Case> cases = {
      {message, false, "not approved: your request a-1 to deliver your message to mb-k3x9q2 \xe2\x80\x94 r"},
      {spawn, true, "approved: your request a-1 to start a codex session in /home/u/p \xe2\x80\x94 r"},
      {end, false, "not approved: your request a-1 to end your session \xe2\x80\x94 r"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_notice(model::Ask{"a-1", "mb-x", 0, c.what}, c.approved, "r"), c.want);
}

TEST_F(BusAskAnswers, OnlyAClaudeMailboxLetsProviderMessagesGoByTheRules) {
  const SessionId c = add("C", "codex");
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    co_await bus->reconcile();
    EXPECT_FALSE(bus->asks_always(mailbox(a)));
    EXPECT_TRUE(bus->asks_always(mailbox(c)));
    EXPECT_TRUE(bus->asks_always("mb-nobody"));
    co_return 0;
  });
}

TEST_F(BusAskAnswers, LetThroughToACodexStillComingUpWaitsInTheQueueWithoutAReceipt) {
  ombrel_test::LogCapture logs("debug");
  const SessionId c = add("C", "codex");  // pinned to its thread, still coming up
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    co_await bus->reconcile();
    const std::string id = co_await ask_from_a(mailbox(c));
    auto taken = bus->take_ask(id);
    if (!taken) co_return 1;
    EXPECT_EQ(co_await bus->answer_message(*taken, true), std::nullopt);
    const std::string mb_c = mailbox(c);
    auto r = bus->registry();
    const auto& queue = r->queues[mb_c];
    EXPECT_EQ(queue.size(), 1u);
    if (!queue.empty()) {
      EXPECT_EQ(queue.front().id, id);
    }
    co_return 0;
  });
  EXPECT_TRUE(links->quiet(a));
  const auto lines = logs.lines();
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; });
    });
  };
  EXPECT_TRUE(has({"bus: let through but not taken yet, queued", "the session is still coming up"}))
      << testing::PrintToString(lines);
  EXPECT_TRUE(has({"bus: question about a message answered", "allow=true", "ok=true"}));
}

TEST_F(BusAskAnswers, AProviderGivenANewCredentialAtTheQuestionsTimeDropsIt) {
  ASSERT_TRUE(bus->host_provider_add("alpha", "d", std::nullopt).has_value());
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    // The internal-to-provider gate asks by default.
    const std::string id = co_await ask_from_a("pv-alpha");
    EXPECT_TRUE(bus->host_provider_renew("alpha").has_value());  // the same millisecond
    auto taken = bus->take_ask(id);
    if (!taken) co_return 1;
    EXPECT_EQ(co_await bus->answer_message(*taken, true), std::string(kProviderGoneSince));
    co_return 0;
  });
  EXPECT_TRUE(links->quiet(a));
}

// A provider's message under its old credential: the question was taken by
// the user's answer just before the renewal, so the renewal could not
// forget it; letting it through still drops it.
TEST_F(BusAskAnswers, AProvidersOwnMessageIsDroppedWhenItsCredentialWasRenewedSince) {
  ASSERT_TRUE(bus->host_provider_add("alpha", "d", std::nullopt).has_value());
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    model::Ask ask;
    ask.id = new_id("m");
    ask.from = "pv-alpha";
    ask.at = clock->load();
    ask.what.value = ombrel_proto::AskMessage{mailbox(b), "hello", Chain{}, ombrel_proto::BusLevel::norm, false};
    {
      auto r = bus->registry();
      r->asks.push_back(ask);
    }
    auto taken = bus->take_ask(ask.id);
    if (!taken) co_return 1;
    clock->fetch_add(5);
    EXPECT_TRUE(bus->host_provider_renew("alpha").has_value());
    EXPECT_EQ(co_await bus->answer_message(*taken, true), std::string(kProviderGoneSince));
    // Asked after the renewal: let through.
    taken->id = new_id("m");
    taken->at = clock->fetch_add(5) + 5;
    EXPECT_EQ(co_await bus->answer_message(*taken, true), std::nullopt);
    co_return 0;
  });
  const auto mail = links->read_mail(b);
  EXPECT_NE(mail.text.find("hello"), std::string::npos);
}

}  // namespace
}  // namespace ombrel_runner::bus
