// The bus end to end: the harness runner-e2e-serve --bus as its own process,
// a WebSocket client, a Codex-kind session whose program is a shell, and
// version-3 bus calls made inside the session by the stand-in bus command
// (tests/fakes/bus_call.cpp) and from outside it by tools/endpoint-call.py;
// and, with --links, a Claude Code session (fake_claude) whose real
// ov-connector turns the ombrel_bus tool's calls into its link's call lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skip_or_fail.hpp"
#include "command_output.hpp"
#include "serve_harness.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The harness's arguments beside `--owner --dir T`; `monitor_ms`: the agent
// monitor's period, when not the harness's own.
std::vector<std::string> serve_args(bool links = false, int monitor_ms = 0) {
  std::vector<std::string> args{"--bus"};
  if (links) args.emplace_back("--links");
  if (monitor_ms > 0) {
    args.emplace_back("--monitor-period");
    args.push_back(std::to_string(monitor_ms));
  }
  return args;
}

// A version-3 line sent from the test process itself.
std::string call_from_outside(const std::string& socket, const std::string& credential) {
  const std::string line = R"({"v":3,"cap":")" + credential + R"(","op":"list"})";
  return command_output("python3 " + (fs::path(OMBREL_SOURCE_DIR) / "tools/endpoint-call.py").string() + " '" +
                        line + "' '" + socket + "'");
}

// A session of `type` started in `cwd` and attached read-write; `sid` is
// empty when either step failed (the replies say why).
struct BusAttached {
  json spawned, attached;
  std::string sid;
  ombrel_config_common::Uuid id{};
  // The session id as it stands in a Stdout frame's header.
  std::string sid_bytes;
};

BusAttached spawn_attached(WsClient& client, const std::string& type, const fs::path& cwd) {
  BusAttached a;
  a.spawned = client.ask({{"op", "spawn"}, {"id", 3}, {"session_type", type}, {"cwd", cwd.string()}});
  if (a.spawned["op"] != "spawned") return a;
  a.attached = client.ask({{"op", "attach"},
                           {"id", 4},
                           {"session_id", a.spawned["session_id"]},
                           {"label", "e2e"},
                           {"kind", "cli"},
                           {"access", "rw"}});
  if (a.attached["op"] != "attached") return a;
  a.sid = a.spawned["session_id"];
  a.id = *ombrel_config_common::Uuid::parse(a.sid);
  a.sid_bytes.assign(reinterpret_cast<const char*>(a.id.bytes.data()), 16);
  return a;
}

TEST(BusE2e, CallsFromACodexSessionThroughTheEndpoint) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(beside_tests("runner-e2e-serve")), "runner-e2e-serve is not built");
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  // The agent's program: knows --no-daemon, otherwise is a shell.
  write_file(bin / "codex",
             "#!/bin/sh\n"
             "if [ \"$1\" = \"--help\" ]; then echo 'Usage: codex [OPTIONS]'; echo '  --no-daemon  stay in front'; "
             "exit 0; fi\n"
             "exec /bin/sh -i\n",
             true);
  fs::create_symlink(beside_tests("bus_call"), bin / "bus_call");

  ServeHarness harness(t, bin, serve_args());
  ASSERT_FALSE(harness.socket().empty()) << read_file(t / "serve.log");
  WsClient client(harness.socket());

  // Codex connected to the bus, with what the settings show it is given.
  const json connected = connect_agent(client, "codex");
  ASSERT_NE(connected["op"], "error") << connected.dump();

  const BusAttached session = spawn_attached(client, "codex", t);
  ASSERT_FALSE(session.sid.empty()) << session.spawned.dump() << session.attached.dump();
  const std::string& sid = session.sid;
  const auto& id = session.id;
  const std::string& sid_bytes = session.sid_bytes;

  // The session's output so far, without carriage returns.
  std::string out;
  std::vector<json> states;
  auto take = [&](const Received& m) {
    if (is_stdout(m) && m.bytes.compare(1, 16, sid_bytes) == 0) {
      for (char c : m.bytes.substr(25))
        if (c != '\r') out += c;
    } else if (is_event(m)) {
      json ev = json::parse(m.bytes.substr(1), nullptr, false);
      if (ev.is_object() && ev.value("ev", "") == "bus_state") states.push_back(std::move(ev));
    }
  };
  // The answer lines printed so far (whole lines only).
  auto answers = [&] {
    std::vector<json> found;
    std::istringstream in(out.substr(0, out.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find("{\"result\":"); at != std::string::npos && line.find("bus_call") == std::string::npos)
        found.push_back(json::parse(line.substr(at), nullptr, false));
    return found;
  };
  // Types a command and gives the answer line it printed.
  auto type = [&](const std::string& command) -> json {
    const std::size_t before = answers().size();
    EXPECT_TRUE(client.send(stdin_frame(id, command + "\r")));
    const bool came = client.until([&](const Received& m) {
      take(m);
      return answers().size() > before;
    }).has_value();
    EXPECT_TRUE(came) << out;
    return came ? answers().back() : json();
  };

  // 1. The directory from inside: the stones and the caller's own row.
  const json list = type(R"(bus_call '{"op":"list"}')");
  ASSERT_EQ(list["result"], "list") << list.dump();
  ASSERT_EQ(list["entries"].size(), 3u) << list.dump();
  EXPECT_EQ(list["entries"][0]["id"], "bus");
  EXPECT_EQ(list["entries"][1]["id"], "host");
  EXPECT_EQ(list["entries"][2]["me"], true);
  const std::string mailbox = list["entries"][2]["id"];
  auto names_mailbox = [&] {
    for (const auto& s : states)
      if (s.dump().find(mailbox) != std::string::npos) return true;
    return false;
  };
  if (!names_mailbox()) {
    EXPECT_TRUE(client.until([&](const Received& m) {
      take(m);
      return names_mailbox();
    }));
  }
  // The bus file in the state root holds it.
  std::string saved;
  for (const auto& e : fs::recursive_directory_iterator(t / "state"))
    if (e.path().filename() == "bus.json") saved = read_file(e.path());
  EXPECT_NE(saved.find(mailbox), std::string::npos);

  // 2. What the bus answers itself.
  EXPECT_EQ(type(R"(bus_call '{"op":"send","to":"bus","text":"hi"}')").dump(),
            json({{"result", "failed"}, {"reason", "bus is a stone: see `ombrel-bus lang bus`"}}).dump());
  const json card = type(R"(bus_call '{"op":"send","to":"host","text":"<show-me-your-language>"}')");
  EXPECT_EQ(card["result"], "lang") << card.dump();
  EXPECT_EQ(card.value("text", "").rfind("stone host v3 — the user, in the Ombrel Vask app\n", 0), 0u);
  EXPECT_EQ(type("bus_call '{\"op\":\"send\",\"to\":\"" + mailbox + "\",\"text\":\"me\"}'")["reason"],
            "that is your own mailbox");

  // 3. The MCP server's first "up" is noted once (checked below, once a
  // later line of the log shows that everything before it is written).
  EXPECT_EQ(type(R"(bus_call '{"op":"mcp_up"}')")["result"], "ok");
  EXPECT_EQ(type(R"(bus_call '{"op":"mcp_up"}')")["result"], "ok");

  // The same credential from outside the session.
  const std::size_t mark = out.size();
  EXPECT_TRUE(client.send(stdin_frame(id, "printf 'CRED<%s>\\n' \"$OMBREL_BUS\"\r")));
  // OMBREL_BUS as the shell prints it (the echoed command shows "%s").
  std::string bus_value;
  client.until([&](const Received& m) {
    take(m);
    for (auto p = out.find("CRED<", mark); p != std::string::npos; p = out.find("CRED<", p + 5)) {
      const auto end = out.find('>', p);
      if (out.compare(p + 5, 2, "%s") == 0 || end == std::string::npos) continue;
      bus_value = out.substr(p + 5, end - p - 5);
      return true;
    }
    return false;
  });
  const auto hash = bus_value.rfind('#');
  ASSERT_NE(hash, std::string::npos) << out;
  const std::string socket_path = bus_value.substr(0, hash);
  const std::string credential = bus_value.substr(hash + 1);
  ASSERT_EQ(credential.size(), 32u) << out;
  EXPECT_EQ(call_from_outside(socket_path, credential),
            R"({"result":"refused","reason":"not called from within the session"})");
  const std::string refused_line = "bus: a call with a session's credential from outside the session, refused";
  for (int i = 0; i < 1200 && harness.logged(refused_line) == 0; ++i)
    if (auto m = client.next(std::chrono::milliseconds(50))) take(*m);
  EXPECT_EQ(harness.logged(refused_line), 1u);
  EXPECT_EQ(harness.logged("bus: the session's MCP server is up"), 1u);

  // Once the session is killed its credential finds nothing.
  EXPECT_EQ(client.ask({{"op", "kill"}, {"id", 5}, {"session_id", sid}})["op"], "ok");
  const std::string gone =
      R"x({"result":"refused","reason":"not a session of this runner's bus (restart the session to get a new credential)"})x";
  // Until the kill has settled the session still counts, and refuses.
  std::string after = call_from_outside(socket_path, credential);
  for (int i = 0; i < 600 && after.find("not called from within") != std::string::npos; ++i) {
    client.next(std::chrono::milliseconds(50));
    after = call_from_outside(socket_path, credential);
  }
  EXPECT_EQ(after, gone);
}

// The user's status message to a Codex session: it waits while the session
// has no thread, reaches `codex queue` once the agent monitor pins the
// session to its rollout, and the user's log shows it delivered; the agent's
// answer naming it shows delivered too.
TEST(BusE2e, ASystemMessageReachesACodexSessionOnceItsThreadIsPinned) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(beside_tests("runner-e2e-serve")), "runner-e2e-serve is not built");
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  // The agent: `queue` records its arguments (NUL-separated) and succeeds;
  // a session waits for a typed line, then writes its rollout, shows an
  // idle title, keeps the rollout open and becomes a shell.
  write_file(bin / "codex",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  --help) echo 'Usage: codex [OPTIONS]'; echo '  --no-daemon  stay in front'; exit 0;;\n"
             "  queue) mkdir -p \"$CODEX_HOME/queued\"; f=\"$CODEX_HOME/queued/$$\";\n"
             "    for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.part\"; mv \"$f.part\" \"$f\"; exit 0;;\n"
             "esac\n"
             "echo 'codex: say go'\n"
             "read -r go\n"
             "id=$(cat /proc/sys/kernel/random/uuid)\n"
             "dir=\"$CODEX_HOME/sessions/$(date -u +%Y/%m/%d)\"\n"
             "mkdir -p \"$dir\"\n"
             "file=\"$dir/rollout-$(date -u +%Y-%m-%dT%H-%M-%S)-$id.jsonl\"\n"
             "now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)\n"
             "printf '{\"timestamp\":\"%s\",\"type\":\"session_meta\",\"payload\":{\"session_id\":\"%s\",\"id\":\"%s\","
             "\"timestamp\":\"%s\",\"cwd\":\"%s\"}}\\n' \"$now\" \"$id\" \"$id\" \"$now\" \"$PWD\" > \"$file\"\n"
             "echo \"$id\" > \"$CODEX_HOME/thread\"\n"
             // An idle title: the session has come up.
             "printf '\\033]0;\\342\\234\\263 codex\\007'\n"
             "exec 3<\"$file\"\n"
             "exec /bin/sh -i\n",
             true);
  fs::create_symlink(beside_tests("bus_call"), bin / "bus_call");

  ServeHarness harness(t, bin, serve_args(false, 150));
  ASSERT_FALSE(harness.socket().empty()) << read_file(t / "serve.log");
  WsClient client(harness.socket());
  ASSERT_NE(connect_agent(client, "codex")["op"], "error");
  const BusAttached session = spawn_attached(client, "codex", t);
  ASSERT_FALSE(session.sid.empty()) << session.spawned.dump() << session.attached.dump();

  // The session's mailbox, once the bus lists it.
  std::string mailbox;
  std::uint64_t id = 10;
  for (int i = 0; i < 600 && mailbox.empty(); ++i) {
    const json listed = client.ask({{"op", "bus_list"}, {"id", ++id}});
    if (const json* boxes = find_key(listed, "mailboxes"))
      for (const auto& m : (*boxes)["mailboxes"])
        if (m.value("kind", "") == "codex" && !m.contains("offline_since_ms")) mailbox = m["id"];
    if (mailbox.empty()) client.next(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(mailbox.empty()) << read_file(t / "serve.log");

  // No thread yet: the message waits.
  const json sent = client.ask({{"op", "bus_system"}, {"id", ++id}, {"to", mailbox}, {"template", "status"}});
  ASSERT_EQ(sent.value("op", ""), "bus_sent") << sent.dump();
  const std::string msg_id = sent["message"]["msg_id"];
  EXPECT_EQ(sent["message"]["status"]["kind"], "queued") << sent.dump();

  // The user's log entry of a message, as its newest bus_message event has it.
  auto status_of = [&](const std::function<bool(const json&)>& which) -> std::string {
    std::string kind;
    for (const auto& r : client.arrived) {
      if (!is_event(r)) continue;
      const json e = json::parse(r.bytes.substr(1), nullptr, false);
      if (!e.is_object() || e.value("ev", "") != "bus_message") continue;
      if (const json* m = find_key(e, "msg_id"); m && which(*m)) kind = (*m)["status"].value("kind", "");
    }
    return kind;
  };
  auto delivered = [&](const std::function<bool(const json&)>& which) {
    return status_of(which) == "delivered" ||
           client.until([&](const Received&) { return status_of(which) == "delivered"; }).has_value();
  };

  // The session gets its thread; the next passes hand the message to codex.
  ASSERT_TRUE(client.send(stdin_frame(session.id, "go\r")));
  EXPECT_TRUE(delivered([&](const json& m) { return m["msg_id"] == msg_id; }))
      << status_of([&](const json& m) { return m["msg_id"] == msg_id; }) << "\n" << read_file(t / "serve.log");
  const std::string thread = read_file(t / "codex" / "thread");
  std::vector<std::string> argv;
  std::error_code none;
  for (const auto& e : fs::directory_iterator(t / "codex" / "queued", none)) {
    if (e.path().extension() == ".part") continue;
    std::string all = read_file(e.path()), one;
    argv.clear();
    for (char c : all) {
      if (c == '\0') argv.push_back(std::exchange(one, {}));
      else one += c;
    }
  }
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "queue");
  EXPECT_EQ(argv[1], "--thread");
  EXPECT_EQ(argv[2] + "\n", thread);
  EXPECT_EQ(argv[3].rfind("--message=Ombrel Vask | from host", 0), 0u) << argv[3];
  EXPECT_NE(argv[3].find("| id " + msg_id + " |"), std::string::npos) << argv[3];

  // The agent answers the user about it.
  ASSERT_TRUE(client.send(stdin_frame(
      session.id, "bus_call '{\"op\":\"send\",\"to\":\"host\",\"re\":\"" + msg_id + "\",\"text\":\"all well\"}'\r")));
  EXPECT_TRUE(delivered([&](const json& m) { return m.value("re", "") == msg_id && m["from"] == mailbox; }))
      << read_file(t / "serve.log");
}

// The ombrel_bus tool of a Claude Code session: its plugin (the real
// ov-connector, the child of fake_claude) serves MCP on the session's
// terminal, so a tools/call typed there goes out as a call line on the
// session's link and its answer comes back as the tool's result.
TEST(BusE2e, AToolCallSendingToTheBusIsToldItIsAStone) {
  OMBREL_REQUIRE_REFERENCE(fs::exists(beside_tests("runner-e2e-serve")) && fs::exists(beside_tests("ov-connector")),
                           "runner-e2e-serve or ov-connector is not built");
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  fs::create_symlink(beside_tests("fake_claude"), bin / "claude");

  ServeHarness harness(t, bin, serve_args(true));
  ASSERT_FALSE(harness.socket().empty()) << read_file(t / "serve.log");
  WsClient client(harness.socket());
  const json connected = connect_agent(client, "claude");
  ASSERT_NE(connected["op"], "error") << connected.dump();

  const BusAttached session = spawn_attached(client, "claude", t);
  ASSERT_FALSE(session.sid.empty()) << session.spawned.dump() << session.attached.dump();
  const auto& id = session.id;
  const std::string& sid_bytes = session.sid_bytes;

  // The link is up, with mail (so its calls reach the bus).
  for (int i = 0; i < 600 && harness.logged("link: session connected") == 0; ++i)
    client.next(std::chrono::milliseconds(50));
  ASSERT_EQ(harness.logged("link: session connected"), 1u) << read_file(t / "serve.log");
  ASSERT_EQ(harness.logged("mail=true"), 1u) << read_file(t / "serve.log");

  // The tool's result, found among the terminal's lines (the typed request
  // is echoed there too).
  std::string out;
  json result;
  const json request = {{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "tools/call"},
                        {"params", {{"name", "ombrel_bus"}, {"arguments", {{"op", "send"}, {"to", "bus"}, {"text", "hi"}}}}}};
  ASSERT_TRUE(client.send(stdin_frame(id, request.dump() + "\r")));
  const bool came = client.until([&](const Received& m) {
    if (!is_stdout(m) || m.bytes.compare(1, 16, sid_bytes) != 0) return false;
    for (char c : m.bytes.substr(25))
      if (c != '\r') out += c;
    std::istringstream in(out.substr(0, out.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("result") && j.value("id", 0) == 7) result = j["result"];
    }
    return !result.is_null();
  }).has_value();
  ASSERT_TRUE(came) << out;
  EXPECT_EQ(result.dump(), json({{"content", {{{"type", "text"}, {"text", "failed: bus is a stone: see `ombrel_bus op lang`"}}}},
                                 {"isError", true}})
                               .dump());
}

}  // namespace
}  // namespace ombrel_runner::test
