// The real ov-connector as a program: as Claude Code's plugin under a fake
// Claude Code, linked to a real endpoint with a live bus, and as the Codex
// CLI's MCP server against a socket of the test. The test speaks MCP
// (newline-delimited JSON-RPC 2.0) on its standard input and output.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "link_stand.hpp"

namespace ombrel_runner::endpoint::link {
namespace {

using namespace linktest;
using json = nlohmann::json;

// One JSON-RPC request line.
std::string rpc(int id, const std::string& method, const json& params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}
json next_json(Agent& a) {
  const std::string line = a.line();
  auto j = json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}
json bus_tool(const json& req) { return json{{"name", "ombrel_bus"}, {"arguments", req}}; }

// The parts every MCP client starts with, the same in both modes.
void expect_mcp_basics(Agent& a) {
  a.send(rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}}));
  const json init = next_json(a);
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "ov-connector");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  // A notification gets no answer: the next line answers the next request.
  a.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  a.send(rpc(2, "tools/list"));
  const json tools = next_json(a);
  EXPECT_EQ(tools["id"], 2);
  ASSERT_EQ(tools["result"]["tools"].size(), 1u);
  EXPECT_EQ(tools["result"]["tools"][0]["name"], "ombrel_bus");
  EXPECT_EQ(tools["result"]["tools"][0]["inputSchema"]["type"], "object");

  struct Case {
    std::string line;
    int code;
  };
  const Case refused[] = {
      {rpc(3, "resources/list"), -32601},
      {rpc(4, "tools/call", {{"name", "other"}, {"arguments", json::object()}}), -32602},
      {"{not json\n", -32700},
      // Parameters of the wrong shape are refused, and the server goes on.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[1]})" "\n", -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":"x"})" "\n", -32602},
  };
  for (const auto& c : refused) {
    a.send(c.line);
    EXPECT_EQ(next_json(a)["error"]["code"], c.code) << c.line;
  }
}

TEST(LinkConnector, AsClaudeCodesPluginItServesTheBusToolOverItsLinkAndTakesItsMail) {
  const fs::path connector = beside_tests("ov-connector");
  if (!fs::exists(connector)) GTEST_SKIP() << "ov-connector is not built";
  const fs::path program = fs::canonical(connector);
  Stand s(program, true);
  // A plugin that calls before its session is added is refused, so the
  // connector starts only once it is: a shell in its place waits for one
  // line, then becomes it.
  auto a = std::make_unique<Agent>(s.bin / "claude",
                                   std::vector<std::string>{"claude", "--session-id", "S1", "--", "/bin/sh", "-c",
                                                            R"(read -r _ && exec "$0")", program.string()},
                                   s.agent_env());
  const auto id = s.add(a->pid, "alpha");
  a->connect();
  const std::string mb = s.on_io([&]() -> asio::awaitable<std::string> {
    co_await s.bus->reconcile();
    co_return s.bus->mailbox_id(id).value_or("");
  });
  ASSERT_FALSE(mb.empty());
  // The connector introduces itself on its own; its mail is open once the
  // bus holds its owner.
  ASSERT_TRUE(eventually([&] { return s.links->mail_owner(id).has_value(); }));

  expect_mcp_basics(*a);
  a->send(rpc(7, "tools/call", bus_tool({{"op", "list"}})));
  const json listed = next_json(*a);
  EXPECT_EQ(listed["id"], 7);
  EXPECT_EQ(listed["result"]["isError"], false);
  const std::string text = listed["result"]["content"][0]["text"];
  EXPECT_NE(text.find(mb), std::string::npos) << text;
  // A request the bus does not read: its failure, marked as an error.
  a->send(rpc(8, "tools/call", bus_tool({{"op", "fly"}})));
  const json failed = next_json(*a);
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"].get<std::string>().rfind("failed: not a bus request", 0), 0u)
      << failed.dump();

  // The user's message reaches the session and the connector finishes it:
  // nothing stays queued.
  const auto sent = s.on_io([&]() -> asio::awaitable<ombrel_connector::bus::Answer> {
    auto facts = co_await s.bus->reconcile();
    co_return co_await s.bus->send(ombrel_proto::Sender::host(), std::nullopt, mb, "hello there", facts, std::nullopt,
                                   0, false, ombrel_proto::BusLevel::norm);
  });
  // Sent at once, or queued when the link's mail opens a moment later.
  std::string msg_id;
  if (const auto* now = std::get_if<ombrel_connector::bus::Answer::Sent>(&sent.value))
    msg_id = now->msg_id;
  else if (const auto* later = std::get_if<ombrel_connector::bus::Answer::Queued>(&sent.value))
    msg_id = later->msg_id;
  ASSERT_FALSE(msg_id.empty()) << sent.result();
  std::string status = "not in the log";
  ASSERT_TRUE(eventually([&] {
    return s.on_io([&]() -> asio::awaitable<bool> {
      auto [view, log] = co_await s.bus->state_view();
      for (const auto& m : log)
        if (m.msg_id == msg_id) {
          status = m.status.name();
          co_return m.status.kind() == ombrel_proto::BusMessageStatus::Kind::Delivered;
        }
      co_return false;
    });
  })) << status;
  // Claude Code gone and the tool's input closed, the connector ends and
  // its link with it.
  a.reset();
  EXPECT_TRUE(eventually([&] { return !s.linked(id); }));
}

// A socket of the test in the bus's place: it keeps each line it is sent
// and answers every call with the same line.
struct FakeBus {
  test::TempDir dir;
  fs::path path = dir / "bus.sock";
  int listener = -1;
  std::thread thread;
  std::mutex mutex;
  std::vector<json> heard;

  FakeBus() {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string buf;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') buf += c;
        {
          std::lock_guard lock(mutex);
          heard.push_back(json::parse(buf, nullptr, false));
        }
        const std::string answer = R"({"result":"list","entries":[]})" "\n";
        (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
      }
    });
  }
  ~FakeBus() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
  std::vector<json> lines() {
    std::lock_guard lock(mutex);
    return heard;
  }
};

TEST(LinkConnector, AsTheCodexMcpServerEachCallIsOneBusCallWithTheSessionsCredential) {
  const fs::path connector = beside_tests("ov-connector");
  if (!fs::exists(connector)) GTEST_SKIP() << "ov-connector is not built";
  FakeBus bus;
  const std::string credential = "00112233445566778899aabbccddeeff";
  Agent a(connector, {"ov-connector", "mcp"}, {"OMBREL_BUS=" + bus.path.string() + "#" + credential});
  // At start it tells the bus that it is up.
  ASSERT_TRUE(eventually([&] { return !bus.lines().empty(); }));
  EXPECT_EQ(bus.lines()[0], (json{{"v", 3}, {"cap", credential}, {"op", "mcp_up"}}));

  expect_mcp_basics(a);
  a.send(rpc(7, "tools/call", bus_tool({{"op", "send"}, {"to", "mb-k3x9qa"}, {"text", "hi"}})));
  const json answered = next_json(a);
  EXPECT_EQ(answered["id"], 7);
  EXPECT_EQ(answered["result"]["isError"], false);
  EXPECT_EQ(answered["result"]["content"][0]["text"], R"({"result":"list","entries":[]})");
  const auto lines = bus.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (json{{"v", 3}, {"cap", credential}, {"op", "send"}, {"to", "mb-k3x9qa"}, {"text", "hi"}}));
}

}  // namespace
}  // namespace ombrel_runner::endpoint::link
