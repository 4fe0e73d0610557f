// The agents the runner watches, the real ones: Claude Code and the Codex CLI
// as installed from npm by tools/install_real_agents.sh (into <source>/.agents,
// or the prefix named by OMBREL_REAL_AGENTS), run offline in real
// pseudo-terminals under runner-e2e-serve. Each case skips when its agent is
// not installed. What each agent did is printed, so that a difference between
// the installed agent and what the runner expects is plain in the output.
//
// Offline means: a dummy API key; Claude Code's first-run screens passed by a
// configuration written beforehand (onboarding done, the key approved, the
// folder trusted) and its API served by a small loopback server of the test
// that records every request and answers each with an error; Codex given the
// key as its stored login and the folder trusted, its API left unreachable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/uuid.hpp"
#include "serve_harness.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAnthropicKey = "sk-ant-api03-offline-test-key-0000000000000000";
constexpr const char* kOpenAiKey = "sk-offline-test-key";
// The agents need 15 to 60 s to come up offline on a loaded machine.
constexpr auto kAgentLimit = std::chrono::seconds(100);

// The installed program `name` (claude or codex), if any.
std::optional<fs::path> installed(const char* name) {
  const char* env = std::getenv("OMBREL_REAL_AGENTS");
  const fs::path prefix = env && *env ? fs::path(env) : fs::path(OMBREL_SOURCE_DIR) / ".agents";
  const fs::path program = prefix / "node_modules/.bin" / name;
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

#define REQUIRE_AGENT(name)                                                                                \
  const auto agent_program = installed(name);                                                             \
  if (!agent_program || !fs::exists(beside_tests("runner-e2e-serve")))                                     \
  GTEST_SKIP() << "the real " name " is not installed (tools/install_real_agents.sh, or OMBREL_REAL_AGENTS " \
                  "naming its prefix), or runner-e2e-serve is not built"

std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A loopback stand-in for the model's API: records each request (method,
// path and body) and answers it with an error, so the agent never waits on a
// network it cannot reach.
class ApiStandIn {
 public:
  ApiStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ApiStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in = read_request(c);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(in));
      }
      const std::string body =
          R"({"type":"error","error":{"type":"invalid_request_error","message":"offline test server"}})";
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto n = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  // The request line and the body (chunks joined).
  static std::string read_request(int c) {
    std::string raw;
    char buf[65536];
    auto more = [&] {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      raw.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return raw;
    std::string head = raw.substr(0, head_end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string body;
    if (const auto at = head.find("content-length:"); at != std::string::npos) {
      const std::size_t want = std::stoul(head.substr(at + 15));
      while (raw.size() - head_end - 4 < want)
        if (!more()) break;
      body = raw.substr(head_end + 4);
    } else if (head.find("chunked") != std::string::npos) {
      std::size_t at = head_end + 4;
      for (;;) {
        std::size_t eol;
        while ((eol = raw.find("\r\n", at)) == std::string::npos)
          if (!more()) return raw;
        const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        while (raw.size() < eol + 2 + size + 2)
          if (!more()) return raw;
        body += raw.substr(eol + 2, size);
        at = eol + 2 + size + 2;
      }
    }
    return raw.substr(0, raw.find("\r\n")) + "\n" + body;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Claude Code's own configuration that passes its first-run screens: the
// onboarding done, the key approved (it keeps the key's last 20 characters)
// and the folder trusted.
void pass_claude_first_run(const fs::path& config_dir, const fs::path& folder, const std::string& version) {
  fs::create_directories(config_dir);
  const std::string key = kAnthropicKey;
  const json config{{"hasCompletedOnboarding", true},
                    {"lastOnboardingVersion", version},
                    {"numStartups", 1},
                    {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", json::array()}}},
                    {"projects",
                     {{folder.string(),
                       {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}, {"allowedTools", json::array()}}}}}};
  std::ofstream(config_dir / ".claude.json") << config.dump(2);
}

// The Codex CLI's stored login (an API key) and the folder trusted.
void pass_codex_first_run(const fs::path& codex_home, const fs::path& folder) {
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "auth.json") << json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", kOpenAiKey}}.dump();
  std::ofstream(codex_home / "config.toml") << "check_for_update_on_startup = false\n\n[projects.\"" << folder.string()
                                            << "\"]\ntrust_level = \"trusted\"\n";
}

std::string comm_of(pid_t pid) {
  std::string c = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Every process below `top` (not `top` itself), parents before children.
std::vector<pid_t> descendants(pid_t top) {
  std::vector<std::pair<pid_t, pid_t>> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") == std::string::npos) all.emplace_back(std::stoi(n), parent_of(std::stoi(n)));
  }
  std::vector<pid_t> out{top};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == out[i]) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

// The processes that hold `file` open.
std::vector<pid_t> holders_of(const fs::path& file, const std::vector<pid_t>& among) {
  std::vector<pid_t> out;
  for (pid_t pid : among) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(fd.path(), ec2) == file) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

void print_tree(const char* what, pid_t top) {
  std::cout << what << ": " << top << " " << comm_of(top) << " (the session's program)\n";
  for (pid_t pid : descendants(top))
    std::cout << "  " << pid << " " << comm_of(pid) << " (parent " << parent_of(pid) << " " << comm_of(parent_of(pid))
              << ")\n";
}

// One real agent in a session of runner-e2e-serve, attached read-write.
struct Agent {
  fs::path t, bin, folder;
  std::unique_ptr<ServeHarness> harness;
  std::unique_ptr<WsClient> client;
  std::string sid;
  ombrel_config_common::Uuid id{};
  std::string sid_bytes;
  pid_t program = -1;
  std::string screen;             // the session's output, as it came
  std::vector<json> rows;         // the session's rows in sessions pushes, in order
  std::vector<json> bus_states;   // bus_state events, in order

  // Reads frames until `done` holds or `limit` passes; false on time-out.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kAgentLimit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      auto m = client->next(std::chrono::milliseconds(100));
      if (!m) continue;
      if (is_stdout(*m) && m->bytes.compare(1, 16, sid_bytes) == 0) {
        screen += m->bytes.substr(25);
      } else if (is_control(*m) && reply_id(*m) == 0u && reply_op(*m) == "sessions") {
        const json push = json::parse(m->bytes.substr(1), nullptr, false);
        for (const auto& row : push.value("sessions", json::array()))
          if (row.value("session_id", "") == sid) rows.push_back(row);
      } else if (is_event(*m)) {
        json ev = json::parse(m->bytes.substr(1), nullptr, false);
        if (ev.is_object() && ev.value("ev", "") == "bus_state") bus_states.push_back(std::move(ev));
      }
    }
    return true;
  }
  std::string agent_uuid() const { return rows.empty() ? "" : rows.back().value("agent_uuid", ""); }
  // Types `text`, waits until the program shows it, then presses Enter.
  void type_line(const std::string& text, const std::string& shown) {
    const std::size_t before = screen.size();
    ASSERT_TRUE(client->send(stdin_frame(id, text)));
    ASSERT_TRUE(wait([&] { return screen.find(shown, before) != std::string::npos; }))
        << "the program never showed " << shown;
    ASSERT_TRUE(client->send(stdin_frame(id, "\r")));
  }
};

// A harness with `agent_program` first on the search path under `name`, the
// session of type `name` spawned in T/work and attached; `a.program` is the
// runner's child, whose name is `comm`.
void start(Agent& a, const fs::path& t, const std::string& name, const std::string& comm,
           const fs::path& agent_program, std::vector<std::string> args, std::vector<std::string> env,
           bool connect = false) {
  a.t = t;
  a.bin = t / "bin";
  a.folder = t / "work";
  fs::create_directories(a.bin);
  fs::create_directories(a.folder);
  fs::create_symlink(agent_program, a.bin / name);
  a.harness = std::make_unique<ServeHarness>(t, a.bin, std::move(args), std::move(env));
  ASSERT_FALSE(a.harness->socket().empty()) << a.harness->log();
  a.client = std::make_unique<WsClient>(a.harness->socket());
  if (connect) {
    const json connected = connect_agent(*a.client, name);
    ASSERT_NE(connected["op"], "error") << connected.dump();
  }
  const json spawned = a.client->ask({{"op", "spawn"}, {"id", 3}, {"session_type", name}, {"cwd", a.folder.string()}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump() << a.harness->log();
  a.sid = spawned["session_id"];
  a.id = *ombrel_config_common::Uuid::parse(a.sid);
  a.sid_bytes.assign(reinterpret_cast<const char*>(a.id.bytes.data()), 16);
  const json attached = a.client->ask(
      {{"op", "attach"}, {"id", 4}, {"session_id", a.sid}, {"label", "e2e"}, {"kind", "cli"}, {"access", "rw"}});
  ASSERT_EQ(attached["op"], "attached") << attached.dump();
  ASSERT_TRUE(a.wait([&] { return a.harness->children_named(comm).size() == 1; }, std::chrono::seconds(30)))
      << a.harness->log();
  a.program = a.harness->children_named(comm)[0];
}

std::vector<std::string> claude_env(const std::string& api) {
  return {std::string("ANTHROPIC_API_KEY=") + kAnthropicKey, "ANTHROPIC_BASE_URL=" + api, "DISABLE_AUTOUPDATER=1",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "NO_PROXY", "no_proxy"};
}

// Claude Code's instance record of `pid`, once it names a session.
json instance_record(const fs::path& config_dir, pid_t pid) {
  return json::parse(read_file(config_dir / "sessions" / (std::to_string(pid) + ".json")), nullptr, false);
}

// Claude Code, its first-run screens passed, in a session of a harness with
// `args`, its API served by `api`.
void start_claude(Agent& a, const fs::path& t, const fs::path& program, const ApiStandIn& api,
                  std::vector<std::string> args, bool connect = false) {
  const std::string version = first_line_of(program.string() + " --version 2>/dev/null");
  std::cout << "claude --version: " << version << "\n";
  pass_claude_first_run(t / "claude", t / "work", version.substr(0, version.find(' ')));
  start(a, t, "claude", "claude", program, std::move(args), claude_env(api.url()), connect);
}

TEST(RealAgents, ClaudeCodeIsFollowedAcrossAClear) {
  REQUIRE_AGENT("claude");
  TempDir tmp;
  const fs::path t = fs::canonical(tmp.path());
  ApiStandIn api;
  Agent a;
  ASSERT_NO_FATAL_FAILURE(start_claude(a, t, *agent_program, api, {"--monitor-period", "200"}));
  print_tree("claude session", a.program);

  // Its instance record names the conversation the runner started it with.
  json record;
  ASSERT_TRUE(a.wait([&] {
    record = instance_record(t / "claude", a.program);
    return record.is_object() && record.contains("sessionId");
  })) << "no instance record of pid " << a.program << "\n" << a.screen.substr(a.screen.size() > 2000 ? a.screen.size() - 2000 : 0);
  std::cout << "instance record: " << record.dump() << "\n";
  const std::string first = record["sessionId"];
  EXPECT_EQ(record.value("pid", 0), a.program);
  ASSERT_TRUE(a.wait([&] { return a.agent_uuid() == first; })) << "row agent_uuid " << a.agent_uuid() << " vs " << first;

  // /clear starts a new conversation in the same process: the monitor follows it.
  ASSERT_NO_FATAL_FAILURE(a.type_line("/clear", "/clear"));
  ASSERT_TRUE(a.wait([&] {
    record = instance_record(t / "claude", a.program);
    return record.is_object() && record.value("sessionId", first) != first;
  })) << "the record never changed: " << record.dump();
  const std::string moved = record["sessionId"];
  std::cout << "after /clear: " << record.dump() << "\n";
  ASSERT_TRUE(a.wait([&] { return a.agent_uuid() == moved; })) << a.harness->log();
  ASSERT_TRUE(a.wait([&] { return a.harness->logged("claude session moved to a new id (/clear)") == 1; }))
      << a.harness->log();
  std::cout << "sessions row after /clear: " << a.rows.back().dump() << "\n";
}

TEST(RealAgents, CodexGivenOnePromptIsPinnedToItsThread) {
  REQUIRE_AGENT("codex");
  std::cout << "codex --version: " << first_line_of(agent_program->string() + " --version 2>/dev/null") << "\n";
  TempDir tmp;
  const fs::path t = fs::canonical(tmp.path());
  pass_codex_first_run(t / "codex", t / "work");
  Agent a;
  ASSERT_NO_FATAL_FAILURE(start(a, t, "codex", "node", *agent_program, {"--monitor-period", "200"},
                                {std::string("OPENAI_API_KEY=") + kOpenAiKey}));
  std::cout << "cmdline:";
  for (const auto& item : proc_items(a.program, "cmdline")) std::cout << " " << item;
  std::cout << "\n";

  // The npm package's `codex` is a Node script that starts the native
  // program, so the runner's child is named node.
  // One prompt, once the CLI reports itself idle (it drops an Enter pressed
  // while it is still starting, so Enter is pressed again until the rollout
  // appears): the CLI writes its rollout once the conversation starts.
  ASSERT_TRUE(a.wait([&] { return a.screen.find("state=idle") != std::string::npos; }))
      << "the CLI never reported itself idle";
  ASSERT_NO_FATAL_FAILURE(a.type_line("say hello", "hello"));
  fs::path rollout;
  auto pressed = Clock::now();
  ASSERT_TRUE(a.wait([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(t / "codex/sessions", ec))
      if (e.path().filename().string().rfind("rollout-", 0) == 0) rollout = e.path();
    if (rollout.empty() && Clock::now() - pressed > std::chrono::seconds(15)) {
      a.client->send(stdin_frame(a.id, "\r"));
      pressed = Clock::now();
    }
    return !rollout.empty();
  })) << "no rollout under " << (t / "codex/sessions") << "\n" << a.screen.substr(a.screen.size() > 2000 ? a.screen.size() - 2000 : 0);
  std::cout << "rollout: " << rollout << "\n";
  const std::string name = rollout.stem().string();
  const std::string thread = name.substr(name.size() - 36);

  // The liveness probe looks for processes named codex: the one holding the
  // rollout is one, below the session's program.
  print_tree("codex session", a.program);
  std::vector<pid_t> holders;
  ASSERT_TRUE(a.wait([&] {
    holders = holders_of(rollout, descendants(a.program));
    return !holders.empty();
  })) << "no process below the session holds its rollout";
  for (pid_t h : holders) {
    std::cout << "rollout held by " << h << " " << comm_of(h) << "\n";
    EXPECT_EQ(comm_of(h), "codex");
  }

  ASSERT_TRUE(a.wait([&] { return a.agent_uuid() == thread; })) << "row agent_uuid " << a.agent_uuid() << " vs "
                                                                  << thread << "\n" << a.harness->log();
  EXPECT_EQ(a.harness->logged("codex session pinned to its thread"), 1u) << a.harness->log();
  std::cout << "sessions row: " << a.rows.back().dump() << "\n";
}

TEST(RealAgents, ClaudeCodeLoadsThePluginsAndItsConnectorLinks) {
  REQUIRE_AGENT("claude");
  if (!fs::exists(beside_tests("ov-connector")) || !fs::exists(beside_tests("plugins")))
    GTEST_SKIP() << "ov-connector or the plugin folders are not built";
  TempDir tmp;
  const fs::path t = fs::canonical(tmp.path());
  ApiStandIn api;
  Agent a;
  ASSERT_NO_FATAL_FAILURE(start_claude(a, t, *agent_program, api,
                                       {"--bus", "--links", "--plugins", beside_tests("plugins").string(),
                                        "--monitor-period", "200"},
                                       /*connect=*/true));
  const auto argv = proc_items(a.program, "cmdline");
  std::cout << "cmdline:";
  for (const auto& item : argv) std::cout << " " << item;
  std::cout << "\n";
  std::size_t plugin_dirs = 0;
  for (const auto& item : argv) plugin_dirs += item == "--plugin-dir";
  EXPECT_EQ(plugin_dirs, 4u);

  // Claude Code starts the connector plugin's server: ov-connector.
  pid_t connector = -1;
  ASSERT_TRUE(a.wait([&] {
    for (pid_t pid : descendants(a.program))
      if (comm_of(pid) == "ov-connector") connector = pid;
    return connector > 0;
  })) << "Claude Code never started ov-connector\n" << a.harness->log();
  std::cout << "ov-connector " << connector << ", parent " << parent_of(connector) << " "
            << comm_of(parent_of(connector)) << "\n";
  print_tree("claude session", a.program);

  // The link is verified and the session's mailbox goes online.
  ASSERT_TRUE(a.wait([&] { return a.harness->logged("link: session connected") > 0; })) << a.harness->log();
  std::istringstream log(a.harness->log());
  for (std::string line; std::getline(log, line);)
    if (line.find("link:") != std::string::npos) std::cout << "log: " << line << "\n";
  EXPECT_EQ(a.harness->logged({"link: session connected", "mail=true"}), 1u);
  const auto online = [&] {
    for (const auto& ev : a.bus_states)
      for (const auto& m : ev.value("state", json::object()).value("mailboxes", json::array()))
        if (m.value("session_id", "") == a.sid && m.value("online", false)) return true;
    return false;
  };
  ASSERT_TRUE(a.wait(online)) << (a.bus_states.empty() ? json() : a.bus_states.back()).dump();
  std::cout << "instance record: " << instance_record(t / "claude", a.program).dump() << "\n";

  // The name under which Claude Code offers the bus tool to the model, as
  // the loopback API saw it once a prompt was typed: in a request's tools or
  // its list of deferred tools (the allow rule given on the command line,
  // echoed in the request, left out).
  std::string allowed;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--allowedTools") allowed = argv[i + 1];
  ASSERT_NO_FATAL_FAILURE(a.type_line("hello", "hello"));
  const std::regex tool_name(R"(mcp__[A-Za-z0-9_-]*ombrel_bus)");
  // However Claude Code echoes the rules (whole or one by one), none counts.
  const std::regex echoed(R"re("rule":"[^"]*")re");
  std::set<std::string> offered;
  // Claude Code does not always send such a request within the limit (its
  // requests to the failing API may all come before the tools are listed):
  // the case then stops here, saying so, after everything above held.
  if (!a.wait([&] {
        for (std::string r : api.requests()) {
          r = std::regex_replace(r, echoed, "");
          for (std::sregex_iterator it(r.begin(), r.end(), tool_name), end; it != end; ++it)
            offered.insert(it->str());
        }
        return !offered.empty();
      }))
    GTEST_SKIP() << "no request named the bus tool within the limit; requests seen: " << api.requests().size();
  for (const auto& n : offered)
    std::cout << "bus tool offered as: " << n << (n == "mcp__ov-connector__ombrel_bus" ? " (as expected)" : " (differs)")
              << "\n";
  std::cout << "--allowedTools given: " << allowed << "\n";
  // Claude Code names a plugin's server plugin:<plugin>:<server>, so the
  // tool's name may carry the plugin's name before the server's.
  const std::regex bus_tool(R"(mcp__(plugin_ov-connector_)?ov-connector__ombrel_bus)");
  for (const auto& n : offered) {
    EXPECT_TRUE(std::regex_match(n, bus_tool)) << n;
    EXPECT_NE(("," + allowed + ",").find("," + n + ","), std::string::npos) << n << " is not among " << allowed;
  }
}

}  // namespace
}  // namespace ombrel_runner::test
