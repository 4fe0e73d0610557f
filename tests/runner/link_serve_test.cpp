// Session links over the real endpoint, from real processes (the stand of
// link_stand.hpp): introductions, their refusals, the link's own limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/log_capture.hpp"
#include "connector/address.hpp"
#include "command_output.hpp"
#include "link_stand.hpp"
#include "serve_harness.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::endpoint::link {
namespace {

using namespace linktest;
const std::string kWelcomeNoMail = R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["settings","state"]})";

TEST(LinkServe, AVerifiedSessionLinkFromHelloToEnd) {
  ombrel_test::LogCapture logs;
  Stand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid);
  a->connect();
  a->send(hello("S1"));
  // No bus: no mail, whatever the plugin asks.
  EXPECT_EQ(a->line(), kWelcomeNoMail);

  a->send(R"({"v":4,"op":"state","at":5,"phase":"compacting","contextTokens":1200})" "\n");
  ASSERT_TRUE(eventually([&] {
    auto r = s.report(id);
    return r && r->phase == "compacting";
  }));
  EXPECT_EQ(s.report(id)->context_tokens, 1200u);

  // Lines that are the runner's own to send, or not for it, are logged in
  // their debug form (a listening token masked) and passed over.
  a->send(R"({"v":4,"op":"listen","url":"ws://127.0.0.1:9/l","token":"tok-SECRET"})" "\n");
  a->send(R"({"v":4,"op":"welcome","accepted":false,"reason":"a \"b\"\nc","caps":["x"]})" "\n");
  a->send(R"({"v":4,"op":"answer","ref":"q","answer":{"n":[1,null]},"line":"ok"})" "\n");
  // A call of a link without mail is refused; the link goes on.
  a->send(R"({"v":4,"op":"call","ref":"r1","req":{"op":"list"}})" "\n");
  EXPECT_EQ(a->line(), R"({"v":4,"op":"answer","ref":"r1","answer":{"reason":"refused: this connection does not take the session's mail","result":"refused"},"line":"refused: this connection does not take the session's mail"})");
  // A line that does not read after the introduction is passed over, and
  // the longest line read (65,536 bytes with its line feed) too.
  a->send("{\"v\":4,\"op\":\n");
  a->send(std::string(65535, ' ') + "\n");
  // `end` releases the session but keeps the connection; a new hello
  // introduces it again.
  a->send(R"({"v":4,"op":"end","reason":"bye"})" "\n");
  ASSERT_TRUE(eventually([&] { return !s.linked(id); }));
  EXPECT_FALSE(s.report(id).has_value());
  a->send(hello("S1", "[]"));
  EXPECT_EQ(a->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  EXPECT_TRUE(s.linked(id));

  // One byte more closes the link.
  a->send(std::string(65536, ' ') + "\n");
  EXPECT_EQ(a->line(), "<closed>");
  ASSERT_TRUE(eventually([&] { return !s.linked(id); }));
  const auto lines = logs.lines();
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The rows as written: the identity as Claimed or Verified, the line as its
  // debug form after its connection number.
  auto rows = [&](std::string_view message) {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(message) != std::string::npos) found.push_back(std::regex_replace(l, std::regex(" conn=[0-9]+"), ""));
    return found;
  };
  const auto connected = rows("link: session connected");
  ASSERT_EQ(connected.size(), 2u) << testing::PrintToString(lines);
  EXPECT_THAT(connected[0], testing::MatchesRegex(
      R"re( INFO ombrel_runner::endpoint::link: link: session connected session="[-0-9a-f]{36}" session_id="S1" )re"
      R"re(identity=Verified mail=false whole=false settings=true version=".*")re"));
  EXPECT_EQ(rows("link: nothing for the runner, ignored"),
            (std::vector<std::string>{
                R"(DEBUG ombrel_runner::endpoint::link: link: nothing for the runner, ignored )"
                R"(other=Listen(Listen { url: "ws://127.0.0.1:9/l", token: Token(…) }))",
                R"(DEBUG ombrel_runner::endpoint::link: link: nothing for the runner, ignored )"
                R"(other=Welcome(Welcome { accepted: false, reason: Some("a \"b\"\nc"), identity: None, caps: ["x"], )"
                R"(retry: false }))",
                R"(DEBUG ombrel_runner::endpoint::link: link: nothing for the runner, ignored )"
                R"(other=Answer(Answer { reference: "q", answer: Object {"n": Array [Number(1), Null]}, line: "ok" }))",
            }));
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  EXPECT_TRUE(logged("link: a line over the limit, connection closed"));
  EXPECT_TRUE(logged("link: a line that does not read, ignored"));
}

TEST(LinkServe, RefusalsOfIntroductions) {
  struct Case {
    const char* name;
    std::string claimed;
    std::string first;      // the link's first line
    const char* program;    // the agent's name
    bool session = true;    // the agent is a session of the runner
    bool other_home = false;
    std::string want;
  };
  const Case cases[] = {
      {"no session id", "S1", hello(""), "claude", true, false, refusal("an introduction without a session id")},
      {"unreadable first line", "S1", "{\"v\":4,\"op\":\"nope\"}\n", "claude", true, false,
       refusal(wire::parse("{\"v\":4,\"op\":\"nope\"}").error())},
      {"a call first", "S1", R"({"v":4,"op":"call","ref":"r","req":{}})" "\n", "claude", true, false,
       R"({"v":4,"op":"answer","ref":"r","answer":{"reason":"refused: this connection does not take the session's mail","result":"refused"},"line":"refused: this connection does not take the session's mail"})"},
      {"parent not named claude", "S1", hello("S1"), "notclaude", true, false, refusal("not started by claude")},
      {"not a session", "S1", hello("S1"), "claude", false, false, refusal("not a session of this runner")},
      {"no record", "S1", hello("S1"), "claude", true, true, refusal("claude has no registry record yet", true)},
      {"another session id", "S1", hello("S2"), "claude", true, false,
       refusal("claude's registry has session S1", true)},
  };
  Stand s;
  const fs::path other = s.dir / "elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = s.agent(c.claimed, c.program, c.other_home ? &other : nullptr);
    if (c.session) s.add(a->pid);
    a->connect();
    a->send(c.first);
    EXPECT_EQ(a->line(), c.want);
    EXPECT_EQ(a->line(), "<closed>");
  }
}

// The peer's pid is the one that connected. Once that process is gone the
// pid names nothing (or, later, another process): the runner cannot tell
// who speaks and takes no one for it.
TEST(LinkServe, APeerWhoseConnectingProcessIsGoneIsNotTakenForAnother) {
  ombrel_test::LogCapture logs;
  Stand s;
  s.add(::getpid());
  // A child connects the test's socket and ends; the test speaks on it.
  Peer p(std::nullopt);
  const pid_t child = ::fork();
  if (child == 0) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", s.endpoint->address.c_str());
    ::_exit(::connect(p.in.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  p.send(hello("S1"));
  EXPECT_EQ(p.line(), refusal("cannot tell which process connected"));
  EXPECT_EQ(p.line(), "<closed>");
  EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const std::string& l) {
    return l.find("link: introduction not accepted") != std::string::npos &&
           l.find("cannot tell which process connected") != std::string::npos;
  }));
}

TEST(LinkServe, AnotherProgramIsNotThisRunnersConnector) {
  Stand s(fs::path("/bin/sh"));
  auto a = s.agent("S1");
  s.add(a->pid);
  a->connect();
  a->send(hello("S1"));
  EXPECT_EQ(a->line(), refusal("not this runner's connector"));
}

TEST(LinkServe, ASecondAgentIsRefusedWhileTheFirstLivesAndTakesOverOnceItIsGone) {
  Stand s;
  // The test process is the session's child: both agents are inside it.
  const auto id = s.add(::getpid());
  auto first = s.agent("S1");
  first->connect();
  first->send(hello("S1", "[]"));
  EXPECT_EQ(first->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");

  auto second = s.agent("S1");
  second->connect();
  second->send(hello("S1", "[]"));
  EXPECT_EQ(second->line(), refusal("the session has another connection"));

  // The first agent ends; its relay lives on and keeps the link.
  ::kill(first->pid, SIGKILL);
  ::waitpid(first->pid, nullptr, 0);
  first->pid = -1;
  auto third = s.agent("S1");
  third->connect();
  third->send(hello("S1", "[]"));
  EXPECT_EQ(third->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  EXPECT_EQ(first->line(), R"({"v":4,"op":"end","reason":"replaced"})");
  EXPECT_TRUE(s.linked(id));
  // The replaced link's end leaves the new one alone.
  first->end_input();
  EXPECT_EQ(first->line(), "<closed>");
  EXPECT_TRUE(s.linked(id));
}

TEST(LinkServe, BytesThatAreNotUtf8CloseTheLinkSilently) {
  Stand s;
  auto a = s.agent("S1");
  s.add(a->pid);
  a->connect();
  a->send(hello("S1", "[]"));
  EXPECT_EQ(a->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  a->send("\xff\xfe\n");
  EXPECT_EQ(a->line(), "<closed>");
}

TEST(LinkServe, APeerThatStopsReadingIsCutOffPast8MiB) {
  Stand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid);
  a->connect();
  a->send(hello("S1", "[]"));
  EXPECT_EQ(a->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  // The relay stops reading the socket when its output is not read: the
  // test reads nothing while the bus writes.
  ASSERT_TRUE(s.links->open_mail(id, 1, false));
  const wire::Mail mail{.id = "m", .text = std::string(60 * 1024, 'x')};
  std::size_t sent = 0;
  while (s.links->send_mail(id, mail) && sent < 1000) ++sent;
  EXPECT_LT(sent, 1000u);
  EXPECT_GE(sent * mail.text.size(), kWriterBytesMax / 2);
  ASSERT_TRUE(eventually([&] { return !s.linked(id); }));
}

// The reader's inputs in every interleaving of the client's bytes, its end
// and the kick, put into the queue before the reader looks, as a loaded
// runtime would deliver them at once: the kick is never lost to the data
// that lands with it, and lines read before it are still handed out.
TEST(LinkServe, TheKickThatLandsWithDataEndsTheReading) {
  using Kind = LinkInput::Kind;
  // Named in full: the stand has a line reader of its own.
  using Reader = ::ombrel_runner::endpoint::link::LineReader;
  using Got = Reader::Got;
  struct Case {
    const char* what;
    std::vector<LinkInput> inputs;
    std::vector<std::pair<Got, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"a line, then the kick with more data behind it",
       {{Kind::Bytes, "one\ntw"}, {Kind::Kick, ""}, {Kind::Bytes, "o\n"}},
       {{Got::Line, "one\n"}, {Got::Kicked, ""}}},
      {"the kick before the data", {{Kind::Kick, ""}, {Kind::Bytes, "one\n"}}, {{Got::Kicked, ""}}},
      {"data and the kick in one turn, the kick last",
       {{Kind::Bytes, "a\nb\n"}, {Kind::Bytes, "c"}, {Kind::Kick, ""}},
       {{Got::Line, "a\n"}, {Got::Line, "b\n"}, {Got::Kicked, ""}}},
      {"the client's end hands out the last line", {{Kind::Bytes, "last"}, {Kind::Eof, ""}, {Kind::Kick, ""}},
       {{Got::Line, "last"}, {Got::Closed, ""}}},
      {"a failed read", {{Kind::Bytes, "half"}, {Kind::Failed, ""}}, {{Got::Closed, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = ombrel_config_common::async::make_queue<LinkInput>(c.inputs.size());
    auto& tx = queue.first;
    auto& rx = queue.second;
    for (auto input : c.inputs) ASSERT_EQ(tx.try_send(std::move(input)), ombrel_config_common::async::TrySend::sent);
    Reader reader("");
    std::vector<std::pair<Got, std::string>> got;
    test::run_async<int>([&]() -> boost::asio::awaitable<int> {
      for (std::size_t k = 0; k < c.want.size(); ++k) {
        std::string line;
        const Got g = co_await reader.next(line, rx);
        got.emplace_back(g, g == Got::Line ? line : "");
      }
      co_return 0;
    });
    EXPECT_EQ(got, c.want);
  }
}

// A writer over its bytes kicks its link while the client keeps sending:
// the link ends without waiting for the client to close it.
TEST(LinkServe, AKickedLinkEndsWhileTheClientKeepsSending) {
  Stand s;
  auto a = s.agent("S1");
  const auto id = s.add(a->pid);
  a->connect();
  a->send(hello("S1", "[]"));
  EXPECT_EQ(a->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += R"({"v":4,"op":"state","at":5,"phase":"working"})" "\n";
  a->send(burst);
  {
    std::lock_guard lock(s.links->mutex);
    s.links->links.at(id).writer.box()->kick.try_send('k');
  }
  a->send(burst);
  ASSERT_TRUE(eventually([&] { return !s.linked(id); }));
  EXPECT_EQ(a->line(), "<closed>");
}

TEST(LinkServe, ProviderIntroductionsWithoutABusOrOnASessionLink) {
  Stand s;
  auto a = s.agent("S1");
  s.add(a->pid);
  a->connect();
  a->send(R"({"v":4,"op":"hello","kind":"provider","name":"ci","credential":"00ff"})" "\n");
  EXPECT_EQ(a->line(), refusal("this runner has no message bus"));
  EXPECT_EQ(a->line(), "<closed>");

  auto b = s.agent("S1");
  s.add(b->pid);
  b->connect();
  b->send(hello("S1", "[]"));
  EXPECT_EQ(b->line(), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":[]})");
  b->send(R"({"v":4,"op":"hello","kind":"provider","name":"ci","credential":"00ff"})" "\n");
  EXPECT_EQ(b->line(), refusal("a session's connection is not a provider's"));
  EXPECT_EQ(b->line(), "<closed>");
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link

// --- end to end ------------------------------------------------------------------

namespace ombrel_runner::endpoint::link {
namespace {

// runner-e2e-serve --bus --links as its own process, with fake_claude first
// on the search path as `claude`: the real ov-connector built beside it
// introduces the Claude Code session that the client spawns.
TEST(LinkE2e, AClaudeSessionsConnectorIsVerified) {
  if (!fs::exists(test::beside_tests("runner-e2e-serve")) || !fs::exists(test::beside_tests("ov-connector")))
    GTEST_SKIP() << "runner-e2e-serve or ov-connector is not built";
  test::TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "bin");
  fs::create_symlink(test::beside_tests("fake_claude"), t / "bin" / "claude");
  test::ServeHarness harness(t, t / "bin", {"--bus", "--links"});
  const pid_t pid = harness.pid();
  ASSERT_FALSE(harness.socket().empty()) << harness.log();

  // The endpoint file names the socket.
  const auto files = ombrel_connector::address::endpoint_files(t / "home/.ombrel/endpoints");
  ASSERT_EQ(files.size(), 1u) << harness.log();
  EXPECT_EQ(files[0].second.pid, static_cast<std::uint32_t>(pid));
  // The socket is listening, as `ss` lists it; it and the file are the
  // user's alone.
  EXPECT_NE(test::command_output("ss -xl").find(files[0].second.address), std::string::npos);
  EXPECT_EQ(test::command_output("stat -c %a " + files[0].second.address + " " + files[0].first.string()), "600\n600");
  EXPECT_EQ(harness.logged({"endpoint: listening", "endpoint=\"" + files[0].second.address + "\"", "bus=true", "link=true"}),
            1u)
      << harness.log();

  test::WsClient client(harness.socket());
  using json = nlohmann::json;
  // Claude Code is not connected to the bus here, so its session gets no
  // connector plugin and the link is verified without mail.
  const json spawned = client.ask({{"op", "spawn"}, {"id", 3}, {"session_type", "claude"}, {"cwd", t.string()}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump();

  for (int i = 0; i < 600 && harness.logged("link: session connected") == 0; ++i)
    client.next(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.logged({"link: session connected", "identity=Verified", "mail=false"}), 1u) << harness.log();
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link
