// The registry of plugin links: who holds a session's mail, what the bus may
// write to it, and the release of a session by the connection that holds
// it, with writer queues that still hand out what was queued before the
// link's last sender went.
#include <gtest/gtest.h>

#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/endpoint/link/links.hpp"
#include "runner/pty/doorbell.hpp"
#include "support.hpp"

namespace ombrel_runner::endpoint::link {
namespace {

namespace asio = boost::asio;
namespace wire = ombrel_connector::wire;

struct RegistryStand {
  using async_queue_receiver = ombrel_config_common::async::QueueReceiver<std::string>;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  session::Changes changes = session::new_changes();
  session::ChangeReceiver heard = changes.subscribe();
  std::shared_ptr<Links> links = std::make_shared<Links>(sessions, changes, "/nonexistent", std::nullopt);
  std::vector<session::TaskEnds> ends;

  session::SessionId add() {
    const auto id = session::SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(test::io().get_executor()),
                                      session::Activity::Waiting);
    h.set_agent_report(wire::State{.phase = "working"});
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    return id;
  }
  // An entry of connection `conn` for the session, as the introduction
  // makes it; gives the writer's receiving side.
  async_queue_receiver enter(const session::SessionId& id, std::uint64_t conn, std::int32_t pid,
                             std::optional<std::uint64_t> start) {
    auto q = make_writer_queue();
    std::lock_guard lock(links->mutex);
    links->links.insert_or_assign(id, LinkEntry{start, q.sender, conn, pid});
    return std::move(q.receiver);
  }
  std::size_t signals() {
    std::size_t n = 0;
    while (auto m = heard.try_receive()) n += m->kind == decltype(m->kind)::message;
    return n;
  }
};

std::vector<std::string> drain(ombrel_config_common::async::QueueReceiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto line = rx.try_receive()) out.push_back(*line);
  return out;
}

TEST(LinkRegistry, OwnerKeys) {
  EXPECT_EQ(owner_of(4211, std::nullopt), "4211:-");
  EXPECT_EQ(owner_of(4211, 1700000000123456ULL), "4211:1700000000123456");
}

TEST(LinkRegistry, ConnectionNumbersStartAtOneAndNeverRepeat) {
  RegistryStand s;
  EXPECT_EQ(s.links->next_conn(), 1u);
  EXPECT_EQ(s.links->next_conn(), 2u);
}

TEST(LinkRegistry, MailOnlyAfterTheConnectionOpensIt) {
  RegistryStand s;
  const auto id = s.add();
  auto rx = s.enter(id, 7, 4211, std::nullopt);
  const std::optional<Introduced> mine = Introduced{"S1", id};
  const wire::Mail mail{.id = "m1", .text = "hello"};

  // Introduced, mail not open: the bus sees no link.
  EXPECT_EQ(s.links->mail_owner(id), std::nullopt);
  EXPECT_FALSE(s.links->takes_whole(id));
  EXPECT_FALSE(s.links->send_mail(id, mail));
  EXPECT_FALSE(s.links->withdraw(id, "m1"));
  EXPECT_EQ(s.links->mail_session(7, mine), std::nullopt);

  // Another connection cannot open it.
  EXPECT_FALSE(s.links->open_mail(id, 8, true));
  EXPECT_EQ(s.links->mail_owner(id), std::nullopt);

  ASSERT_TRUE(s.links->open_mail(id, 7, false));
  EXPECT_EQ(s.links->mail_owner(id), "4211:-");
  EXPECT_EQ(s.links->mail_session(7, mine), id);
  EXPECT_EQ(s.links->mail_session(8, mine), std::nullopt);
  EXPECT_EQ(s.links->mail_session(7, std::nullopt), std::nullopt);
  EXPECT_TRUE(s.links->send_mail(id, mail));
  // Not whole: no withdrawal.
  EXPECT_FALSE(s.links->takes_whole(id));
  EXPECT_FALSE(s.links->withdraw(id, "m1"));
  ASSERT_TRUE(s.links->open_mail(id, 7, true));
  EXPECT_TRUE(s.links->takes_whole(id));
  EXPECT_TRUE(s.links->withdraw(id, "m1"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"{\"v\":4,\"op\":\"mail\",\"id\":\"m1\",\"text\":\"hello\"}\n",
                                                 "{\"v\":4,\"op\":\"mailWithdraw\",\"id\":\"m1\"}\n"}));
  // Unknown sessions answer nothing.
  EXPECT_EQ(s.links->mail_owner(session::SessionId::v4()), std::nullopt);
  EXPECT_FALSE(s.links->send_mail(session::SessionId::v4(), mail));
}

TEST(LinkRegistry, ReleaseActsOnlyForTheConnectionThatHoldsTheSession) {
  RegistryStand s;
  const auto id = s.add();
  auto old_rx = s.enter(id, 1, 10, 5);
  // A newer link took the session over.
  auto new_rx = s.enter(id, 2, 11, 6);
  std::optional<Introduced> old_hold = Introduced{"S1", id};
  test::run_async<void>([&]() -> asio::awaitable<void> { co_await s.links->release_session(1, old_hold); });
  EXPECT_FALSE(old_hold.has_value());
  EXPECT_TRUE(s.links->links.contains(id));
  EXPECT_TRUE(s.sessions->map.at(id).agent_report().has_value());
  EXPECT_EQ(s.signals(), 0u);

  // The holder's release, with no bus and its mail never opened: the entry
  // goes, the report is cleared, the signal sent.
  std::optional<Introduced> new_hold = Introduced{"S1", id};
  s.links->links.at(id).writer.push_text("queued before the end\n");
  test::run_async<void>([&]() -> asio::awaitable<void> { co_await s.links->release_session(2, new_hold); });
  EXPECT_FALSE(s.links->links.contains(id));
  EXPECT_FALSE(s.sessions->map.at(id).agent_report().has_value());
  EXPECT_EQ(s.signals(), 1u);
  // Its queue hands out what was queued, then ends: no sender is left.
  auto line = test::run_async<std::optional<std::string>>(
      [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await new_rx.receive(); });
  EXPECT_EQ(line, "queued before the end\n");
  auto end = test::run_async<std::optional<std::string>>(
      [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await new_rx.receive(); });
  EXPECT_EQ(end, std::nullopt);
}

TEST(LinkRegistry, AWriterOverItsBytesRefusesAndKicks) {
  auto q = make_writer_queue();
  const std::string chunk(64 * 1024, 'x');
  std::size_t taken = 0;
  while (q.sender.push_text(chunk)) ++taken;
  EXPECT_EQ(taken, kWriterBytesMax / chunk.size());
  EXPECT_TRUE(q.sender.box()->over.load());
  EXPECT_TRUE(q.kicked.try_receive().has_value());
  // What was queued still drains.
  std::size_t drained = 0;
  while (auto line = q.receiver.try_receive()) {
    written(*q.sender.box(), line->size());
    ++drained;
  }
  EXPECT_EQ(drained, taken);
  EXPECT_FALSE(q.sender.push_text("more\n"));
}

// A session's recent bus calls are kept for its retries while it runs, and
// go with it once it left the runner's table: the bus's next reading of the
// sessions drops them.
TEST(LinkRegistry, ASessionsRecentCallsGoWithTheSession) {
  RegistryStand s;
  const auto gone = s.add();
  const auto stays = s.add();
  test::TempDir dir;
  bus::BusStart o;
  o.sessions = s.sessions;
  o.links = s.links;
  o.claude_home = dir.path() / "claude";
  auto bus = bus::Bus::start(test::io().get_executor(), std::move(o));
  for (const auto& id : {gone, stays}) {
    EXPECT_TRUE(s.links->call_slot(id, "r-1", 1'000).second);
    EXPECT_FALSE(s.links->call_slot(id, "r-1", 1'001).second);
  }
  s.sessions->map.erase(gone);
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await bus->reconcile();
    co_return 0;
  });
  EXPECT_TRUE(s.links->call_slot(gone, "r-1", 1'002).second);
  EXPECT_FALSE(s.links->call_slot(stays, "r-1", 1'002).second);
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link
