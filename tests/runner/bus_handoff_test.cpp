// Handing messages to program providers: the real fake_provider program
// started per message, the line it reads on standard input, and the reason
// each way of ending gives; and a session's send to a provider answered
// "delivered", after which its status is "delivered".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/bus/bus.hpp"
#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/outcome.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ombrel_connector::bus::Answer;

// Runs the real fake_provider program through a Bus and checks both the reason handed back for
// each way it can end and the JSON line it received. The program's path is taken from the
// directory that /proc/self/exe points into, so the helper has to sit beside the test binary.
// HandoffStand builds the Bus around a clock that stands still, and program() makes the
// definitions that tell the helper where to write and how to behave. One test calls to_provider
// directly and sees the raw reason; the other goes through send, so the sender's mailbox and the
// recorded status take part too.
std::string fake() { return (fs::read_symlink("/proc/self/exe").parent_path() / "fake_provider").string(); }

// The clock holds one fixed value, so at_ms in the written line can be compared as exact text.
struct HandoffStand {
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'765'000'000'000);
  std::shared_ptr<Bus> bus;

  explicit HandoffStand(std::vector<ProviderProgram> programs, runner_settings::BusRules rules = {}) {
    BusStart o;
    o.sessions = sessions;
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(rules);
    o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude"});
    // The lambda copies the shared pointer, not a reference to the stand, so the clock cell lives
    // as long as the bus may ask for it.
    o.clock = [c = clock] { return c->load(); };
    o.provider_programs = std::move(programs);
    bus = Bus::start(test::io().get_executor(), std::move(o));
  }
};

ProviderProgram program(std::string name, std::string out, std::string mode, std::optional<std::uint32_t> limit = {}) {
  return ProviderProgram{std::move(name), fake(), {std::move(out), std::move(mode)}, "a test provider", limit, {}};
}

TEST(BusHandoff, AProgramReadsOneLineAndItsEndDecides) {
  test::TempDir tmp;
  const std::string line_file = (tmp.path() / "line").string();
  const std::string long_line(300, 'x');
  struct Case {
    ProviderProgram def;
    std::optional<std::string> want;
  };
  // No value means success; otherwise the text is the reason. For "two" the first two lines hold
  // nothing but blanks, so the third is quoted, trimmed, and "more" is ignored. For "long" 300
  // characters are cut to 200. For "slow" a limit of 0 is reported as 1s.
  const std::vector<Case> cases = {
      {program("alpha", line_file, "ok"), std::nullopt},
      {program("deaf", "-", "deaf"), std::nullopt},
      {program("one", "-", "exit:1"), "one: exit 1"},
      {program("two", "-", "err:2:\\n   \\n  the third line  \\nmore"), "two: exit 2: the third line"},
      {program("long", "-", "err:3:" + long_line), "long: exit 3: " + long_line.substr(0, 200)},
      {program("sig", "-", "signal"), "sig: no exit code"},
      {program("slow", "-", "hang", 0), "slow did not finish within 1s"},
      {ProviderProgram{"gone", "no-such-program-here", {}, "", {}, {}}, "`no-such-program-here` is not on PATH"},
  };
  std::vector<ProviderProgram> defs;
  for (const auto& c : cases) defs.push_back(c.def);
  HandoffStand s(defs);
  test::run_async<int>([&]() -> asio::awaitable<int> {
    for (const auto& c : cases) {
      auto outcome = co_await s.bus->to_provider("pv-" + c.def.name, Sender::host(), "hi", "m-1", std::nullopt);
      EXPECT_EQ(outcome, c.want) << c.def.name;
    }
    // An address without a definition gives a reason as well, not an empty result that would read
    // as success.
    auto unknown = co_await s.bus->to_provider("pv-nobody", Sender::host(), "hi", "m-1", std::nullopt);
    EXPECT_EQ(unknown, std::optional<std::string>("the provider is not configured any more"));
    co_return 0;
  });
  // The line as a provider reads it: keys in order, no "re", a line feed.
  const std::string line = test::read_file(line_file);
  // The label depends on the machine, so it is computed here rather than written into the expected
  // text.
  const std::string host = deliver::own_host_label();
  EXPECT_EQ(line, R"({"v":1,"msg_id":"m-1","at_ms":1765000000000,"from":{"id":"host","name":")" + host +
                      R"(","kind":"host"},"text":"hi"})" + "\n");
}

TEST(BusHandoff, ASessionsSendToAProgramIsDeliveredAndItsStatusSaysSo) {
  test::TempDir tmp;
  const fs::path line_file = tmp.path() / "line";
  runner_settings::BusRules rules;
  // Must be set before the stand is built, because its constructor copies the rules into the bus's
  // settings cell.
  rules.gates.internal_stone = ombrel_proto::Action::Allow;
  HandoffStand s({program("alpha", line_file.string(), "ok")}, rules);
  const SessionId id = SessionId::v4();
  auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(test::io().get_executor()),
                                    session::Activity::Waiting);
  h.session_type = "claude";
  h.agent = "claude";
  h.claude_mark = true;
  h.set_agent_name("A");
  s.sessions->map.insert_or_assign(id, std::move(h));
  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto facts = co_await s.bus->reconcile();
    const std::string mb = s.bus->mailbox_id(id).value_or("");
    auto answer = co_await s.bus->send(Sender::mailbox(mb), Chain{}, "pv-alpha", "hello", facts,
                                       std::string("m-earlier"), 0, false, ombrel_proto::BusLevel::norm);
    EXPECT_EQ(answer.result(), "delivered");
    // EXPECT_EQ does not stop the test, and std::get would throw on another alternative. ASSERT_EQ
    // cannot be used here, since its plain return is not allowed in a coroutine.
    if (answer.result() != "delivered") co_return 1;
    const auto msg = std::get<Answer::Delivered>(answer.value).msg_id;
    const auto sent = nlohmann::json::parse(test::read_file(line_file));
    // Compared as parsed JSON, so key order does not matter here, unlike in the exact comparison
    // of the test above.
    EXPECT_EQ(sent["from"], (nlohmann::json{{"id", mb}, {"name", "A"}, {"kind", "claude"}}));
    EXPECT_EQ(sent["re"], "m-earlier");
    EXPECT_EQ(sent["msg_id"], msg);
    auto r = s.bus->registry();
    EXPECT_EQ(model::status_of(*r, Sender::mailbox(mb), msg), "delivered");
    co_return 0;
  });
}

}  // namespace
}  // namespace ombrel_runner::bus
