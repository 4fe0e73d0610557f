// Bus calls from sessions: the caller check over a process tree, and whole
// version-3 calls against a real Codex-kind session in a pseudo-terminal,
// with its credential issued as a session start issues it.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "connector/answer.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/stone.hpp"
#include "runner/session/start.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using ombrel_connector::bus::Answer;

// Exercises the bus from small parts up to whole requests. The process-tree check, the duration
// text and the cards are called directly with literal inputs, while CallsStand builds a Bus on a
// temporary folder for the tests that need its state. The credential test follows a session's
// life: issue the credential, spawn with it in the environment, enter the handle in the session
// table, send request lines through Bus::handle, then end the session. Its log counts are read
// last, because they sum up the refusals and notices that those earlier calls caused.
TEST(BusCalls, UnderSessionWalksUpTheTree) {
  // 1 <- 10 <- 11 <- 12; 20 is elsewhere; 30's parent started after it.
  const std::unordered_map<std::int32_t, std::int32_t> parents{{10, 1}, {11, 10}, {12, 11}, {20, 1}, {30, 31},
                                                              {31, 1}, {40, 40}};
  std::map<std::int32_t, std::uint64_t> starts{{1, 1}, {10, 100}, {11, 110}, {12, 120}, {20, 200},
                                               {30, 300}, {31, 310}, {40, 400}};
  // A pid without a start time gives nullopt, as 99 does here; the check must then answer no
  // rather than fail.
  auto start_of = [&](std::int32_t p) -> std::optional<std::uint64_t> {
    auto it = starts.find(p);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  };
  // `recorded` is the start time noted for the session's process; nullopt means none was noted,
  // and the walk then goes by pids and the order of starts.
  struct Case {
    std::int32_t session, caller;
    std::optional<std::uint64_t> recorded;
    bool want;
  };
  // Caller 12 reaches session 10 through 11, and 10's start of 100 equals the recorded one, so it
  // passes. With 999 recorded the same walk fails: the pid matches but the process is a different
  // one. Caller 30 names 31 as its parent, yet 31 started at 310, after 30's 300, so that link is
  // not believed; a reused pid would look like this.
  const Case cases[] = {
      {10, 10, 100, true},   {10, 12, 100, true},  {10, 20, 100, false}, {10, 12, 999, false},
      {31, 30, std::nullopt, false}, {10, 99, std::nullopt, false}, {40, 12, std::nullopt, false},
      {11, 12, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(under_session(parents, start_of, c.session, c.recorded, c.caller), c.want)
        << c.session << " " << c.caller;
  // An empty table compares the pids only.
  EXPECT_TRUE(under_session({}, start_of, 12, std::nullopt, 12));
  // Pid 12 does descend from 10 in the table above, but without a table no ancestor can be found,
  // so the answer is no.
  EXPECT_FALSE(under_session({}, start_of, 10, std::nullopt, 12));
  // A chain 64 deep: the caller and 63 ancestors are looked at, no more.
  std::unordered_map<std::int32_t, std::int32_t> chain;
  // Each pid's parent is the pid one lower, down to 1000, so the distance to the session is a
  // plain subtraction.
  for (std::int32_t p = 1000; p < 1100; ++p) chain[p + 1] = p;
  // Equal starts throughout also show that a parent as old as its child is accepted; only a later
  // start breaks the chain.
  auto flat = [](std::int32_t) -> std::optional<std::uint64_t> { return 5; };
  // From 1063 down to 1000 is 63 steps, 64 pids with the caller, which just fits. From 1064 the
  // session would be the 65th pid, so it is not reached.
  EXPECT_TRUE(under_session(chain, flat, 1000, std::nullopt, 1063));
  EXPECT_FALSE(under_session(chain, flat, 1000, std::nullopt, 1064));
}

TEST(BusCalls, DurationsOfTheDirectory) {
  // Units are cut off, never rounded up: 59,999 ms stays 59s. 90,061,000 ms is 25 h, 1 min and 1
  // s: the hours run past 24 without becoming days, the minutes are padded to two digits and the
  // second is dropped.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59'999, "59s"}, {60'000, "1m"}, {3'599'999, "59m"}, {90'061'000, "25h01m"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(stone::duration_text(ms), want);
}

struct CallsStand {
  // Declared first, so it is destroyed last, after the stand has let go of its bus, whose file and
  // socket paths lie in this folder.
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  async::BroadcastSender<std::string> signals = async::make_broadcast<std::string>(64);
  std::shared_ptr<SwapCell<runner_settings::ConnectedSet>> consent =
      std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
  std::shared_ptr<Bus> bus;
  CallsStand() {
    BusStart o;
    o.sessions = sessions;
    o.signals = signals;
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
    o.consent = consent;
    o.bus_file = dir.path() / "bus.json";
    o.socket_path = dir.path() / "ep.sock";
    bus = Bus::start(test::io().get_executor(), std::move(o));
  }
};

// Splices the version and credential in front of the request's own fields by dropping its opening
// brace: `{"op":"list"}` with credential `ab` becomes `{"v":3,"cap":"ab","op":"list"}`. The
// request must therefore start with the brace and hold at least one field, and the credential is
// inserted without escaping.
std::string call_line(const std::string& credential, const std::string& req) {
  return R"({"v":3,"cap":")" + credential + "\"," + req.substr(1);
}

TEST(BusCalls, ACodexSessionsCredentialFromInsideAndOutside) {
  ombrel_test::LogCapture log("info");
  CallsStand s;
  std::string credential;
  test::run_async<int>([&]() -> asio::awaitable<int> {
    session::SessionLaunch launch;
    launch.program = "/bin/sleep";
    launch.args = {"600"};
    launch.agent = "codex";
    // Must come before the spawn, since it adds the credential to the environment the process
    // starts with. The returned value goes into the handle below; the plain credential is what
    // follows the `#` in the variable just added.
    const auto hash = s.bus->issue_credential(launch.env);
    credential = launch.env.back().second.substr(launch.env.back().second.find('#') + 1);
    const SessionId id = SessionId::v4();
    auto started = co_await session::spawn_session_under(id, launch, session::new_changes(), session::new_events(),
                                                         session::StartOptions{}, test::pool());
    EXPECT_TRUE(started.has_value());
    session::SessionHandle h = std::move(*started);
    h.session_type = "codex";
    h.bus_credential = hash;
    h.conversation = "thread-9";
    const auto agent_pid = h.pid;
    EXPECT_TRUE(agent_pid.has_value());
    {
      auto lock = co_await s.sessions->mutex.lock();
      // The table gets a copy, and `h` stays usable for ending the session later. Both share the
      // same cells, so a flag set through `h` is seen by the bus.
      s.sessions->map.insert_or_assign(id, h);
    }

    // From the session's own process: the directory, with the caller's row.
    auto inside = co_await s.bus->handle(call_line(credential, R"({"op":"list"})"), static_cast<pid_t>(*agent_pid));
    EXPECT_EQ(inside.result(), "list");
    if (auto* l = std::get_if<Answer::List>(&inside.value)) {
      EXPECT_EQ(l->entries.size(), 3u);
      // Stops before the indexing below. A gtest ASSERT cannot be used for this, as its plain
      // `return` is not allowed in a coroutine.
      if (l->entries.size() != 3u) co_return 1;
      EXPECT_EQ(l->entries[0].id, "bus");
      EXPECT_EQ(l->entries[1].id, "host");
      EXPECT_TRUE(l->entries[2].me);
    }
    // The same line from the test process, or from an unknown peer.
    for (std::optional<pid_t> peer : {std::optional<pid_t>(::getpid()), std::optional<pid_t>()}) {
      // Knowing the credential is not enough: the test process is not below the session's process,
      // and a peer without a pid is refused too instead of being let through.
      auto outside = co_await s.bus->handle(call_line(credential, R"({"op":"list"})"), peer);
      EXPECT_EQ(ombrel_connector::bus::to_text(outside),
                R"({"result":"refused","reason":"not called from within the session"})");
    }
    // Upper-case hex never matches.
    std::string upper = credential;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto shouted = co_await s.bus->handle(call_line(upper, R"({"op":"list"})"), static_cast<pid_t>(*agent_pid));
    // The reason differs from the one for an outside caller: here the lookup of the credential
    // already fails, though the peer is the right process.
    EXPECT_EQ(std::get<Answer::Refused>(shouted.value).reason,
              "not a session of this runner's bus (restart the session to get a new credential)");

    // Sends the bus answers itself.
    const std::pair<std::string, std::string> sends[] = {
        {R"({"op":"send","to":"bus","text":"hi"})", R"({"result":"failed","reason":"bus is a stone: see `ombrel-bus lang bus`"})"},
        {R"({"op":"send","to":"host","text":"\u3000"})", R"({"result":"failed","reason":"the message is empty"})"},
        {R"({"op":"send","to":"host","text":")" + std::string(8193, 'x') + "\"}",
         R"({"result":"failed","reason":"the message is longer than 8192 bytes"})"},
        {R"({"op":"retention","keep":{"hours":721}})", R"x({"result":"refused","reason":"at most 720 hours (30 days)"})x"},
        {R"({"op":"retention","keep":{"hours":720}})", R"({"result":"ok"})"},
        {R"({"op":"retention","keep":"permanent"})", R"({"result":"refused","reason":"only the user keeps a mailbox for good"})"},
        {R"({"op":"ask_spawn","session_type":"nope","cwd":"/tmp","why":"w"})",
         R"({"result":"refused","reason":"no session type `nope` on this runner"})"},
    };
    // The rows sit on the limits: 8193 bytes is one too many, 721 hours is refused where 720 is
    // taken, and a lone U+3000, a wide space, counts as empty text.
    for (const auto& [req, want] : sends) {
      auto a = co_await s.bus->handle(call_line(credential, req), static_cast<pid_t>(*agent_pid));
      EXPECT_EQ(ombrel_connector::bus::to_text(a), want) << req;
    }
    std::string own;
    {
      auto r = s.bus->registry();
      // The list above showed one session besides the two stones, so the first mailbox is the
      // caller's own. The id is copied out so that the registry access ends with this block,
      // before the next co_await.
      own = r->mailboxes.at(0).id;
    }
    auto to_self = co_await s.bus->handle(
        call_line(credential, R"({"op":"send","to":")" + own + R"(","text":"me"})"), static_cast<pid_t>(*agent_pid));
    EXPECT_EQ(ombrel_connector::bus::to_text(to_self), R"({"result":"failed","reason":"that is your own mailbox"})");
    auto card = co_await s.bus->handle(
        call_line(credential, R"({"op":"send","to":"host","text":"<show-me-your-language>"})"),
        static_cast<pid_t>(*agent_pid));
    // This text to a stone is answered with its card instead of being delivered. `rfind(..., 0) ==
    // 0` tests for a prefix.
    EXPECT_EQ(std::get<Answer::Lang>(card.value).text.rfind("stone host v3 — the user, in the Ombrel Vask app\n", 0), 0u);

    // The first mcp_up is noted and saved; a second one only answers.
    for (int i = 0; i < 2; ++i) {
      auto up = co_await s.bus->handle(call_line(credential, R"({"op":"mcp_up"})"), static_cast<pid_t>(*agent_pid));
      EXPECT_EQ(up.result(), "ok");
    }

    // Lines that are no bus call, or of another version.
    auto bad = co_await s.bus->handle("[1,2]", static_cast<pid_t>(*agent_pid));
    EXPECT_EQ(bad.result(), "failed");
    EXPECT_EQ(std::get<Answer::Failed>(bad.value).reason.rfind("not a bus call: ", 0), 0u);
    // Neither the credential nor the peer would pass here, so this answer shows that the version
    // is checked before both.
    auto v4 = co_await s.bus->handle(R"({"v":4,"cap":"x","op":"list"})", std::nullopt);
    EXPECT_EQ(ombrel_connector::bus::to_text(v4), R"({"result":"refused","reason":"this bus speaks version 3"})");

    // Once the session ended its credential finds nothing.
    co_await h.quit();
    // Set by hand, so the next call does not depend on when the process's exit is noticed.
    h.cells->ended.store(true);
    auto after = co_await s.bus->handle(call_line(credential, R"({"op":"list"})"), static_cast<pid_t>(*agent_pid));
    EXPECT_EQ(std::get<Answer::Refused>(after.value).reason,
              "not a session of this runner's bus (restart the session to get a new credential)");
    co_return 0;
  });
  std::size_t warned = 0;
  for (const auto& line : log.lines())
    warned += line.find("bus: a call with a session's credential from outside the session, refused") !=
              std::string::npos;
  // One for the test process and one for the unknown peer. The calls whose credential matched no
  // session do not add to it.
  EXPECT_EQ(warned, 2u);
  std::size_t up = 0;
  for (const auto& line : log.lines()) up += line.find("bus: the session's MCP server is up") != std::string::npos;
  // Both mcp_up calls answered `ok`, so only the log shows that the second one was not noted
  // again.
  EXPECT_EQ(up, 1u);
}

TEST(BusCalls, StatusByACallsReference) {
  CallsStand s;
  const SessionId session = SessionId::v4(), other = SessionId::v4();
  using Req = ombrel_connector::bus::Req;
  auto status_of = [](std::string ref) { return Req{Req::Status{std::move(ref)}}; };
  // call_status answers by itself only while the reference names a running call; "none" stands for
  // its nullopt, when the request has to be handled in the usual way.
  auto asked = [&](const SessionId& who, const std::string& ref) {
    auto a = s.bus->call_status(who, status_of(ref));
    return a ? ombrel_connector::bus::to_text(*a) : std::string("none");
  };
  // by_ref gives back the request, with a call's reference replaced by the message id that call
  // produced; other references and other kinds of request pass unchanged.
  auto followed = [&](const SessionId& who, const std::string& ref) {
    return std::get<Req::Status>(s.bus->by_ref(who, status_of(ref)).value).msg_id;
  };

  const auto first = s.bus->record_call(session, "c-1");
  s.bus->record_call(session, "c-2");
  // While the call runs its reference reads "running", and leads nowhere.
  EXPECT_EQ(asked(session, "c-1"), R"({"result":"status","msg_id":"c-1","state":"running"})");
  EXPECT_EQ(followed(session, "c-1"), "c-1");
  // References belong to the session that made the call, so another session cannot look them up.
  EXPECT_EQ(asked(other, "c-1"), "none");
  EXPECT_FALSE(s.bus->call_status(session, Req{Req::List{}}).has_value());
  EXPECT_TRUE(std::holds_alternative<Req::List>(s.bus->by_ref(session, Req{Req::List{}}).value));
  // Answered with a message id: the status of that message is asked.
  s.bus->answer_call(first, nlohmann::json{{"result", "sent"}, {"msg_id", "m-1"}});
  EXPECT_EQ(asked(session, "c-1"), "none");
  EXPECT_EQ(followed(session, "c-1"), "m-1");
  EXPECT_EQ(followed(session, "m-unknown"), "m-unknown");
  // 64 calls are kept per session, the oldest dropped first.
  for (int i = 0; i < 63; ++i) s.bus->record_call(session, "later");
  // c-1, c-2 and 63 more make 65, so c-1 is dropped and is now returned as an unknown reference,
  // no longer leading to m-1. The calls named `later` take a place each although they share a
  // name.
  EXPECT_EQ(followed(session, "c-1"), "c-1");
  // c-2 is now the oldest of the 64 kept, and it is still unanswered.
  EXPECT_EQ(asked(session, "c-2"), R"({"result":"status","msg_id":"c-2","state":"running"})");
  s.bus->forget_calls(session);
  EXPECT_EQ(asked(session, "c-2"), "none");
}

TEST(BusCalls, CardsInBothForms) {
  // Counts newlines plus one, as a card does not end in a newline. A missing card gives 0, so it
  // fails the comparison instead of being dereferenced.
  auto lines = [](const std::optional<std::string>& text) {
    std::size_t n = text ? 1 : 0;
    if (text) n += static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
    return n;
  };
  // The last argument picks the form: false writes commands for the `ombrel-bus` program, true
  // writes calls of the `ombrel_bus` tool.
  EXPECT_EQ(lines(stone::lang("bus", {}, false)), 11u);
  EXPECT_EQ(lines(stone::lang("bus", {}, true)), 9u);
  EXPECT_EQ(lines(stone::lang("host", {}, false)), 5u);
  EXPECT_EQ(lines(stone::lang("host", {}, true)), 5u);
  EXPECT_EQ(*stone::lang("host", {}, false),
            "stone host v3 — the user, in the Ombrel Vask app\n"
            "> ombrel-bus send --to host --re <id> -m <text>   < delivered — your answer to the user's system message "
            "<id>\n"
            "> ombrel-bus ask spawn --type <type> --cwd <dir> [-m <why>]   < asked — to start a session; the user "
            "decides\n"
            "> ombrel-bus ask end [-m <why>]             < asked — to end your own session\n"
            "! the user writes to you only in system messages; you do not write to the user otherwise");
  model::Provider p;
  p.id = "pv-lint";
  p.name = "lint";
  // The line break must come out as a space: a card is read line by line, and its first line
  // carries the description.
  p.description = "checks\nthings";
  p.max_per_hour = 60;
  const std::string want =
      "stone lint v3 — provider: checks things\n"
      "> ombrel_bus op send, to pv-lint, text     < delivered (its program took it) | asked (the user decides whether "
      "you may)\n"
      "! it never answers; failed = it refused the message or is not connected (the reason says why)\n"
      "! at most 60 messages an hour, from everyone together";
  EXPECT_EQ(stone::lang("lint", {p}, true), std::optional<std::string>(want));
  // A provider is found by its id as well as by its name, with the same card.
  EXPECT_EQ(stone::lang("pv-lint", {p}, true), std::optional<std::string>(want));
  p.description.clear();
  EXPECT_NE(stone::lang("lint", {p}, false)->find("provider: a plugin on the bus"), std::string::npos);
  // A mailbox id is not a stone, so there is no card, even with providers present.
  EXPECT_FALSE(stone::lang("mb-abcdef", {p}, false).has_value());
}

}  // namespace
}  // namespace ombrel_runner::bus
