// Provider links over the real endpoint with a live message bus: an outside
// provider connects to the endpoint's socket from this process, introduces
// itself with the credential the user was given, sends messages and asks
// their status, takes the messages handed to it, and is replaced or revoked
// by the bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <set>

#include "common/log_capture.hpp"
#include "link_stand.hpp"
#include "runner/bus/model/names.hpp"

namespace ombrel_runner::endpoint::link {
namespace {

using namespace linktest;
using json = nlohmann::json;

const std::string kClaimed = R"({"v":4,"op":"welcome","accepted":true,"identity":"claimed","caps":[]})";

std::string provider_hello(const std::string& name, const std::string& credential) {
  return R"({"v":4,"op":"hello","kind":"provider","name":")" + name + R"(","credential":")" + credential + "\"}\n";
}

std::string call(const std::string& ref, const json& req) {
  return json{{"v", 4}, {"op", "call"}, {"ref", ref}, {"req", req}}.dump() + "\n";
}

struct ProviderStand : Stand {
  std::string credential;

  ProviderStand() : Stand(WithBus{}) {
    auto made = bus->host_provider_add("alpha", "a test provider", std::nullopt);
    EXPECT_TRUE(made.has_value()) << made.error();
    credential = made.value_or("");
  }

  std::unique_ptr<Peer> peer() { return std::make_unique<Peer>(endpoint->address); }
  // A provider link of alpha, welcomed.
  std::unique_ptr<Peer> connected() {
    auto p = peer();
    p->send(provider_hello("alpha", credential));
    EXPECT_EQ(p->line(), kClaimed);
    // The welcome is written as the bus takes the link; the registry shows
    // the provider up just after.
    EXPECT_TRUE(eventually([&] { return up(); }));
    return p;
  }
  bool up() {
    auto r = bus->registry();
    const auto* p = bus::model::provider_by_id(*r, "pv-alpha");
    return p && p->link == bus::model::Provider::Up;
  }
  // The user sends `text` to `to` in a task of its own; the bus's answer.
  std::future<ombrel_connector::bus::Answer> from_user(const std::string& to, const std::string& text) {
    return asio::co_spawn(
        io,
        [this, to, text]() -> asio::awaitable<ombrel_connector::bus::Answer> {
          auto facts = co_await bus->reconcile();
          co_return co_await bus->send(ombrel_proto::Sender::host(), std::nullopt, to, text, facts, std::nullopt, 0,
                                       false, ombrel_proto::BusLevel::norm);
        },
        asio::use_future);
  }
};

TEST(LinkProvider, AHelloIsClaimedAndASecondHelloReplacesTheFirstLink) {
  ProviderStand s;
  auto first = s.connected();

  auto second = s.connected();
  EXPECT_EQ(first->line(), R"({"v":4,"op":"end","reason":"replaced"})");
  EXPECT_EQ(first->line(), "<closed>");
  // The first link's end leaves the newer one in place.
  EXPECT_TRUE(s.up());

  // The newer link is the one that takes the provider's mail.
  auto sent = s.from_user("pv-alpha", "to the newer link");
  const json mail = read_json(second->line());
  EXPECT_EQ(mail["op"], "mail");
  second->send(R"({"v":4,"op":"mailDone","id":")" + mail["id"].get<std::string>() + R"(","ok":true})" "\n");
  EXPECT_EQ(sent.get().result(), "delivered");

  second->finish();
  EXPECT_TRUE(eventually([&] { return !s.up(); }));
}

TEST(LinkProvider, RefusedIntroductions) {
  ombrel_test::LogCapture logs;
  ProviderStand s;
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // after the connection opens
    std::vector<std::string> expect;
  };
  const std::string no_such = refusal("no provider with that name and credential");
  const Case cases[] = {
      {"no credential", {R"({"v":4,"op":"hello","kind":"provider","name":"alpha"})" "\n"}, {no_such}},
      {"a wrong credential", {provider_hello("alpha", std::string(32, '0'))}, {no_such}},
      {"no name", {R"({"v":4,"op":"hello","kind":"provider","credential":")" + s.credential + "\"}\n"}, {no_such}},
      {"a name the bus does not know", {provider_hello("beta", s.credential)}, {no_such}},
      {"a second hello on one link",
       {provider_hello("alpha", s.credential), provider_hello("alpha", s.credential)},
       {kClaimed, refusal("a provider introduces itself once")}},
      {"a session's hello on a provider's link",
       {provider_hello("alpha", s.credential), hello("S1")},
       {kClaimed, refusal("a provider introduces itself once")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = s.peer();
    for (const auto& l : c.lines) p->send(l);
    for (const auto& e : c.expect) EXPECT_EQ(p->line(), e);
    EXPECT_EQ(p->line(), "<closed>");
  }
  // Each credential the bus turned down is logged with the name it came with.
  std::vector<std::string> refused;
  for (const auto& l : logs.lines())
    if (l.find("link: provider not accepted") != std::string::npos) refused.push_back(l);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_NE(refused[2].find("beta"), std::string::npos) << refused[2];
}

TEST(LinkProvider, CallsThatAreRefusedOrFail) {
  ProviderStand s;
  auto p = s.connected();
  struct Case {
    json req;
    std::string answer;  // the answer's JSON
    std::string line;
  };
  const Case cases[] = {
      {{{"op", "list"}},
       R"({"reason":"a provider only sends, and asks the status of what it sent","result":"refused"})",
       "refused: a provider only sends, and asks the status of what it sent"},
      {{{"op", "cancel"}, {"msg_id", "m-1"}},
       R"({"reason":"a provider only sends, and asks the status of what it sent","result":"refused"})",
       "refused: a provider only sends, and asks the status of what it sent"},
      {{{"op", "send"}, {"to", "mb-x"}, {"text", std::string(8193, 'x')}},
       R"({"reason":"the message is longer than 8192 bytes","result":"failed"})",
       "failed: the message is longer than 8192 bytes"},
      {{{"op", "send"}, {"to", "mb-x"}, {"text", " \n\t "}},
       R"({"reason":"the message is empty","result":"failed"})", "failed: the message is empty"},
      {{{"op", "send"}, {"to", "mb-nobody"}, {"text", "hi"}}, R"({"name":"mb-nobody","result":"unknown"})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump().substr(0, 80));
    const std::string ref = "r" + std::to_string(++n);
    p->send(call(ref, c.req));
    const json got = read_json(p->line());
    EXPECT_EQ(got["op"], "answer");
    EXPECT_EQ(got["ref"], ref);
    EXPECT_EQ(got["answer"].dump(), c.answer);
    if (!c.line.empty()) {
      EXPECT_EQ(got["line"], c.line);
    }
  }
  // A request that does not read keeps its whole failure.
  p->send(call("bad", json{{"op", "send"}}));
  const json bad = read_json(p->line());
  EXPECT_EQ(bad["answer"]["result"], "failed");
  EXPECT_TRUE(bad["answer"]["reason"].get<std::string>().starts_with("not a bus request: ")) << bad.dump();
  EXPECT_EQ(bad["line"], "failed: " + bad["answer"]["reason"].get<std::string>());
  p->finish();
}

TEST(LinkProvider, ASendOfTheLongestTextIsMadeOnceAndItsReferenceAnswersItsStatus) {
  ProviderStand s;
  const auto id = s.add(std::nullopt, "beta");
  const std::string to = s.mailbox(id);
  ASSERT_FALSE(to.empty());
  auto p = s.connected();

  const std::string send = call("s1", json{{"op", "send"}, {"to", to}, {"text", std::string(8192, 'x')}});
  p->send(send);
  const std::string first = p->line();
  const json sent = read_json(first)["answer"];
  ASSERT_TRUE(sent.contains("msg_id")) << first;
  // Only the keys a provider may see.
  for (const auto& [key, value] : sent.items())
    EXPECT_TRUE(key == "result" || key == "msg_id" || key == "level" || key == "state" || key == "reason" ||
                key == "name")
        << key;

  // The same reference again: the same answer, no second message.
  p->send(send);
  EXPECT_EQ(p->line(), first);
  // The status of the send's reference is the status of its message.
  p->send(call("q1", json{{"op", "status"}, {"msg_id", "s1"}}));
  const json status = read_json(p->line())["answer"];
  EXPECT_EQ(status["result"], "status");
  EXPECT_EQ(status["msg_id"], sent["msg_id"]);
  EXPECT_NE(status["state"], "unknown");
  const std::size_t messages = s.on_io([&]() -> asio::awaitable<std::size_t> {
    auto [view, log] = co_await s.bus->state_view();
    std::size_t n = 0;
    for (const auto& m : view.mailboxes)
      if (m.id == to) n = m.queued;
    n += view.asks.size();
    co_return n;
  });
  EXPECT_EQ(messages, 1u);
  p->finish();
}

TEST(LinkProvider, FourCallsAtOnceAndTwelveAMinute) {
  ProviderStand s;
  const auto id = s.add(std::nullopt, "beta");
  const std::string to = s.mailbox(id);
  ASSERT_FALSE(to.empty());
  auto p = s.connected();

  // While the sessions map is held no send can finish: four are being
  // worked out and a fifth comes.
  auto held = s.hold_sessions();
  std::string calls;
  for (int i = 1; i <= 5; ++i)
    calls += call("c" + std::to_string(i), json{{"op", "send"}, {"to", to}, {"text", "at once"}});
  p->send(calls);
  EXPECT_EQ(p->line(),
            R"({"v":4,"op":"answer","ref":"c5","answer":{"reason":"4 calls are being worked out already","result":"refused"},"line":"refused: 4 calls are being worked out already"})");
  held.open();
  std::set<std::string> refs;
  for (int i = 0; i < 4; ++i) refs.insert(read_json(p->line())["ref"].get<std::string>());
  EXPECT_EQ(refs, (std::set<std::string>{"c1", "c2", "c3", "c4"}));

  // The refused fifth counted too: seven more make twelve, and the
  // thirteenth closes the link unanswered.
  for (int i = 6; i <= 12; ++i) {
    p->send(call("c" + std::to_string(i), json{{"op", "list"}}));
    EXPECT_EQ(read_json(p->line())["ref"], "c" + std::to_string(i));
  }
  p->send(call("c13", json{{"op", "list"}}));
  EXPECT_EQ(p->line(), "<closed>");
  EXPECT_TRUE(eventually([&] { return !s.up(); }));
}

TEST(LinkProvider, MailHandedOverTheLinkIsSettledByItsMailDone) {
  ProviderStand s;
  auto p = s.connected();

  auto taken = s.from_user("pv-alpha", "for the provider");
  const json mail = read_json(p->line());
  EXPECT_EQ(mail["op"], "mail");
  EXPECT_EQ(mail["text"], "for the provider");
  EXPECT_EQ(mail["from"]["id"], "host");
  EXPECT_EQ(mail["from"]["kind"], "host");
  EXPECT_FALSE(mail.value("whole", false));
  const std::string id = mail["id"].get<std::string>();
  p->send(R"({"v":4,"op":"mailTaken","id":")" + id + "\"}\n");
  p->send(R"({"v":4,"op":"mailDone","id":")" + id + R"(","ok":true})" "\n");
  EXPECT_EQ(taken.get().result(), "delivered");

  auto refused = s.from_user("pv-alpha", "not this one");
  const json second = read_json(p->line());
  p->send(R"({"v":4,"op":"mailDone","id":")" + second["id"].get<std::string>() + R"(","ok":false,"reason":"no"})" "\n");
  const auto answer = refused.get();
  ASSERT_EQ(answer.result(), "failed");
  EXPECT_EQ(std::get<ombrel_connector::bus::Answer::Failed>(answer.value).reason, "the provider refused the message");

  // A link that ends with mail in hand ends its hand-off at once.
  auto lost = s.from_user("pv-alpha", "never settled");
  EXPECT_EQ(read_json(p->line())["op"], "mail");
  p->close();
  const auto gone = lost.get();
  ASSERT_EQ(gone.result(), "failed");
  EXPECT_EQ(std::get<ombrel_connector::bus::Answer::Failed>(gone.value).reason, "the provider is not connected");
  EXPECT_TRUE(eventually([&] { return !s.up(); }));
}

TEST(LinkProvider, ARenewedCredentialRevokesTheLink) {
  ProviderStand s;
  auto p = s.connected();
  auto renewed = s.bus->host_provider_renew("alpha");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(p->line(), R"({"v":4,"op":"end","reason":"revoked"})");
  EXPECT_EQ(p->line(), "<closed>");

  auto old = s.peer();
  old->send(provider_hello("alpha", s.credential));
  EXPECT_EQ(old->line(), refusal("no provider with that name and credential"));
  auto fresh = s.peer();
  fresh->send(provider_hello("alpha", *renewed));
  EXPECT_EQ(fresh->line(), kClaimed);
  fresh->finish();
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link
