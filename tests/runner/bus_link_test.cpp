// Sending and delivery over plugin links, with each session's link a real
// socket pair: the bus writes "mail" lines to one end, the test reads them
// at the other as the plugin would and answers through the bus's link
// operations. The clock is the test's own; the 10 s not-taken check is
// shortened.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "claude_state/instances.hpp"
#include "common/log_capture.hpp"
#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/monitor/claude_peer.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using ombrel_connector::bus::Answer;
using Socket = asio::local::stream_protocol::socket;

// The link table the endpoint keeps, over socket pairs.
class LinkPairLinks final : public MailLinks {
 public:
  struct Link {
    std::string owner;
    std::unique_ptr<Socket> ours;  // the runner's end
    std::unique_ptr<Socket> peer;  // the plugin's end
    asio::streambuf in;
  };

  void open(const SessionId& s, std::string owner) {
    std::lock_guard lock(mu_);
    auto& l = links_[s];
    l.owner = std::move(owner);
    l.ours = std::make_unique<Socket>(test::io());
    l.peer = std::make_unique<Socket>(test::io());
    asio::local::connect_pair(*l.ours, *l.peer);
  }
  void close(const SessionId& s) {
    std::lock_guard lock(mu_);
    links_.erase(s);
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

  // The next line the plugin reads, parsed as a mail.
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
  // Whether a line waits unread.
  bool quiet(const SessionId& s) {
    std::lock_guard lock(mu_);
    auto& l = links_.at(s);
    int n = 0;
    char c;
    n = static_cast<int>(::recv(l.peer->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT));
    return n <= 0 && l.in.size() == 0;
  }

 private:
  mutable std::mutex mu_;
  std::map<SessionId, Link> links_;
};

struct LinkStand {
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  async::BroadcastSender<std::string> signals = async::make_broadcast<std::string>(256);
  async::BroadcastReceiver<std::string> heard = signals.subscribe();
  std::shared_ptr<SwapCell<runner_settings::BusRules>> settings =
      std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
  std::shared_ptr<SwapCell<runner_settings::ConnectedSet>> consent =
      std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
  std::shared_ptr<LinkPairLinks> links = std::make_shared<LinkPairLinks>();
  // The test's clock, shared with the bus: a check the bus armed may fire
  // after the test has ended, and must not read a stand that is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> clock_cell = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::atomic<std::uint64_t>& clock = *clock_cell;
  std::shared_ptr<Bus> bus;
  std::vector<session::TaskEnds> ends;

  // `not_taken`: how long a written message may wait to be taken; the
  // Part's 10 s unless a test watches the check fire.
  explicit LinkStand(std::chrono::milliseconds not_taken = BusTimings{}.not_taken) {
    BusStart o;
    o.sessions = sessions;
    o.signals = signals;
    o.settings = settings;
    o.consent = consent;
    o.links = links;
    o.claude_home = dir.path() / "claude";
    o.timings.not_taken = not_taken;
    o.clock = [cell = clock_cell] { return cell->load(); };
    bus = Bus::start(test::io().get_executor(), std::move(o));
  }

  // A Claude Code session in the table (no process: the bus reads only the
  // handle's fields and cells).
  SessionId add(const std::string& name) {
    const SessionId id = SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(test::io().get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "claude";
    h.agent = "claude";
    h.claude_mark = true;
    h.set_agent_name(name);
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    return id;
  }

  std::string mailbox(const SessionId& s) { return bus->mailbox_id(s).value_or(""); }

  std::size_t events_with(std::string_view needle) {
    std::size_t n = 0;
    while (auto m = heard.try_receive()) {
      if (m->kind != async::BroadcastResult<std::string>::Kind::message) break;
      n += m->message->find(needle) != std::string::npos;
    }
    return n;
  }
};

// Sessions A and B, each with a link of its own (a test drops what it does
// not want); A's sends go out at the normal level, outside any chain.
// `NotTakenMs` shortens the not-taken check for the test that waits for it
// to fire; the others keep the full check, so that a loaded machine cannot
// requeue a message they are still looking at.
template <int NotTakenMs>
class BusLinkWith : public ::testing::Test {
 protected:
  void SetUp() override {
    s.links->open(a, "10:1");
    s.links->open(b, "20:2");
  }
  asio::awaitable<Answer> from_a(std::string to, std::string text, const LiveFacts& facts) {
    co_return co_await s.bus->send(Sender::mailbox(s.mailbox(a)), Chain{}, std::move(to), std::move(text), facts,
                                   std::nullopt, 0, false, ombrel_proto::BusLevel::norm);
  }

  LinkStand s{NotTakenMs > 0 ? std::chrono::milliseconds(NotTakenMs) : BusTimings{}.not_taken};
  const SessionId a = s.add("A");
  const SessionId b = s.add("B");
};

using BusLink = BusLinkWith<0>;
using BusLinkShortCheck = BusLinkWith<20>;

asio::awaitable<void> link_until(const std::function<bool()>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST_F(BusLink, QueuedBehindThenDeliveredWithAReceiptOnTheSendersLink) {
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    const std::string mb_b = s.mailbox(b);
    // The user's message is written at once: sent, and quiet.
    auto first = co_await s.bus->send(Sender::host(), std::nullopt, mb_b, "first", facts, std::nullopt, 0, false,
                                      ombrel_proto::BusLevel::norm);
    EXPECT_EQ(first.result(), "sent");
    const auto m1 = s.links->read_mail(b);
    EXPECT_NE(m1.text.find("from host (the user)"), std::string::npos);

    // A's message waits behind it, without an expiry.
    auto second = co_await from_a(mb_b, "second", facts);
    EXPECT_EQ(second.result(), "queued");
    if (second.result() != "queued") co_return 1;
    const auto& q = std::get<Answer::Queued>(second.value);
    EXPECT_TRUE(q.behind);
    EXPECT_FALSE(q.no_link);
    EXPECT_FALSE(q.expires_at_ms.has_value());
    EXPECT_EQ(q.to_name, "B");

    s.bus->mail_taken(b, m1.id);
    s.bus->mail_done(b, m1.id, true);
    const auto m2 = s.links->read_mail(b);
    EXPECT_EQ(m2.id, q.msg_id);
    s.bus->mail_taken(b, m2.id);
    s.bus->mail_done(b, m2.id, true);
    const auto receipt = s.links->read_mail(a);
    EXPECT_EQ(receipt.text, "Ombrel Vask \u00b7 from bus\ndelivered: your message " + q.msg_id + " to " + mb_b +
                                " (\"B\") has now reached it.");
    // The user's message made no receipt anywhere.
    EXPECT_TRUE(s.links->quiet(a));
    co_return 0;
  }, 2);
}

TEST_F(BusLink, ASendWrittenAtOnceIsQuietAndOneWithoutLinkExpires) {
  const SessionId c = s.add("C");
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    auto sent = co_await from_a(s.mailbox(b), "hi", facts);
    EXPECT_EQ(sent.result(), "sent");
    const auto m = s.links->read_mail(b);
    s.bus->mail_taken(b, m.id);
    s.bus->mail_done(b, m.id, true);
    // No receipt task may write to A's link: let any run, then look.
    co_await s.bus->reconcile();
    EXPECT_TRUE(s.links->quiet(a));

    auto queued = co_await from_a(s.mailbox(c), "hi", facts);
    EXPECT_EQ(queued.result(), "queued");
    if (queued.result() != "queued") co_return 1;
    const auto& q = std::get<Answer::Queued>(queued.value);
    EXPECT_TRUE(q.no_link);
    EXPECT_EQ(q.expires_at_ms, std::optional<std::uint64_t>(s.clock.load() + 300'000));
    co_return 0;
  }, 2);
}

TEST_F(BusLink, SeventhSendInAMinuteIsLimitedAndRefusalsMergeAfterTwenty) {
  s.links->close(a);
  s.links->close(b);
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    s.events_with("");
    std::vector<std::string> results;
    for (int i = 0; i < 7; ++i) {
      auto answer = co_await from_a(s.mailbox(b), "x", facts);
      results.emplace_back(answer.result());
    }
    EXPECT_EQ(results.back(), "limited");
    EXPECT_EQ(s.events_with(R"("ev":"bus_denied")"), 1u);
    co_return 0;
  });
  // 19 more refusals fill the window; the 21st and later are merged.
  for (int i = 0; i < 19; ++i) s.bus->denied(Sender::host(), "mb-x", "why");
  EXPECT_EQ(s.events_with(R"("ev":"bus_denied")"), 19u);
  for (int i = 0; i < 3; ++i) s.bus->denied(Sender::host(), "mb-x", "why");
  EXPECT_EQ(s.events_with(R"("ev":"bus_denied")"), 0u);
  s.clock += 10'000;
  s.bus->denied(Sender::host(), "mb-y", "other");
  std::vector<std::string> out;
  while (auto m = s.heard.try_receive()) {
    if (m->kind != async::BroadcastResult<std::string>::Kind::message) break;
    out.push_back(*m->message);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(R"("to":"mb-x")"), std::string::npos);
  EXPECT_NE(out[0].find(R"("count":3)"), std::string::npos);
  EXPECT_NE(out[1].find(R"("to":"mb-y")"), std::string::npos);
}

TEST_F(BusLinkShortCheck, APluginThatNeverTakesGetsItAgainWithGrowingDelays) {
  s.links->close(a);
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    const std::string mb_b = s.mailbox(b);
    auto sent = co_await from_a(mb_b, "hi", facts);
    EXPECT_EQ(sent.result(), "sent");
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 6; ++i) {
      s.links->read_mail(b);  // never taken
      const std::uint64_t at = s.clock.load();
      co_await link_until([&] {
        auto r = s.bus->registry();
        auto it = r->queues.find(mb_b);
        return it != r->queues.end() && !it->second.empty();
      });
      {
        auto r = s.bus->registry();
        delays.push_back(r->queues.at(mb_b).front().retry.not_before - at);
      }
      // Not due yet: a flush writes nothing; once due it writes again.
      s.bus->flush_link(mb_b, b);
      EXPECT_TRUE(s.links->quiet(b));
      s.clock += delays.back();
      s.bus->flush_link(mb_b, b);
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{5'000, 10'000, 20'000, 40'000, 60'000, 60'000}));

    // A link that drops with the message in hand gives it back.
    s.links->read_mail(b);
    s.links->close(b);
    s.bus->link_down(b);
    auto r = s.bus->registry();
    EXPECT_EQ(r->queues.at(mb_b).size(), 1u);
    EXPECT_TRUE(r->pending[mb_b].empty());
    co_return 0;
  }, 2);
}

TEST_F(BusLink, PluginLinesOutOfTurnOrNamingUnknownIds) {
  ombrel_test::LogCapture log("info");
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    const std::string mb_b = s.mailbox(b);
    auto sent = co_await from_a(mb_b, "one", facts);
    EXPECT_EQ(sent.result(), "sent");
    const auto m = s.links->read_mail(b);
    // Unknown ids change nothing; a taken line twice is still taken once.
    s.bus->mail_taken(b, "m-unknown");
    s.bus->mail_done(b, "m-unknown", true);
    s.bus->mail_done(b, "m-unknown", false);
    s.bus->mail_taken(b, m.id);
    s.bus->mail_taken(b, m.id);
    {
      auto r = s.bus->registry();
      EXPECT_EQ(r->pending[mb_b].size(), 1u);
      EXPECT_EQ(r->pending[mb_b].at(0).stage, ombrel_proto::Via::Taken);
    }
    // A withdrawal answer nobody waits for is only logged.
    s.bus->mail_withdrawn(b, m.id, false);
    // Done before taken: delivered all the same, and quiet.
    s.bus->mail_done(b, m.id, true);
    auto second = co_await from_a(mb_b, "two", facts);
    EXPECT_EQ(second.result(), "sent");
    const auto m2 = s.links->read_mail(b);
    s.bus->mail_done(b, m2.id, true);
    {
      auto r = s.bus->registry();
      EXPECT_TRUE(r->pending[mb_b].empty());
      EXPECT_TRUE(r->queues[mb_b].empty());
    }
    // An address nobody has.
    auto unknown = co_await from_a("mb-zzzzzz", "x", facts);
    EXPECT_EQ(ombrel_connector::bus::to_text(unknown), R"({"result":"unknown","name":"mb-zzzzzz"})");
    co_return 0;
  }, 2);
  std::size_t late = 0;
  for (const auto& line : log.lines())
    late += line.find("bus: a withdrawal answered after its time, or not asked of this session") != std::string::npos &&
            line.find("applied=false") != std::string::npos;
  EXPECT_EQ(late, 1u);
}

TEST_F(BusLink, TheDirectoryNamesTheMessagingPeerOfALiveClaudeSession) {
  // A's session runs as this process, which Claude Code's registry lists
  // with a messaging socket; B's session has no record.
  const auto me = static_cast<std::uint32_t>(::getpid());
  s.sessions->map.at(a).pid = me;
  const auto token = ombrel_claude_state::process_start_token(me);
  ASSERT_TRUE(token.has_value());
  std::filesystem::create_directories(s.dir.path() / "claude/sessions");
  test::write_file(s.dir.path() / "claude/sessions" / (std::to_string(me) + ".json"),
                   nlohmann::json{{"pid", me}, {"sessionId", "s-a"}, {"procStart", *token},
                                  {"messagingSocketPath", "/tmp/peer-a.sock"}}
                       .dump());
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    ombrel_connector::bus::Req list{ombrel_connector::bus::Req::List{}};
    const std::string caller = s.mailbox(b);
    const Chain chain;
    auto answer = co_await s.bus->act(chain, list, caller, facts);
    EXPECT_EQ(answer.result(), "list");
    if (answer.result() != "list") co_return 1;
    std::map<std::string, std::optional<std::string>> native;
    for (const auto& row : std::get<Answer::List>(answer.value).entries) native[row.id] = row.native;
    EXPECT_EQ(native[s.mailbox(a)], std::optional<std::string>(claude_peer::claude_peer_ref("/tmp/peer-a.sock")));
    EXPECT_EQ(native[s.mailbox(b)], std::nullopt);
    EXPECT_EQ(native["bus"], std::nullopt);
    co_return 0;
  });
}

}  // namespace
}  // namespace ombrel_runner::bus
