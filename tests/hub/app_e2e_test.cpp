// The hub as a whole through hub-e2e-serve: the real runner joined in
// process, clients over loopback WebSocket, played by hub_e2e.py with
// python3-websockets; `ss -ltn` shows the outlet.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hub/links_support.hpp"
#include "temp_dir.hpp"

namespace {

using namespace links_test;

std::string hub_program() { return build_dir() + "/hub-e2e-serve"; }

// A port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  const char* scenario;
  std::vector<std::string> args;  // "{Q}" becomes the outlet port
  const char* log_line;           // a line the hub must have logged, or nullptr
  const char* registry = nullptr;  // the dial-in registry's text at start, or nullptr
  bool tcp_runner = false;         // runner-e2e-serve --tcp 127.0.0.1:Q started before the hub
};

constexpr const char* kR1Registry =
    "[[clients]]\nid = \"r1\"\nsecret = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n";

using fs_path = std::filesystem::path;

class HubE2e : public ::testing::TestWithParam<Case> {};

TEST_P(HubE2e, Scenario) {
  const Case& c = GetParam();
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(hub_program()), "hub-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing");
  OMBREL_REQUIRE_REFERENCE(std::system("ss -V >/dev/null 2>&1") == 0, "ss is missing");
  ombrel_test::TempDir dir;
  const std::string q = std::to_string(free_port());
  if (c.registry) {
    std::filesystem::create_directories(dir.path() / "state" / ".ombrel");
    std::ofstream(dir.path() / "state" / ".ombrel" / "hub-registry.toml") << c.registry;
  }
  // The dialled runner: the scenario stops it (T/r2.pid) and starts it again
  // on the same port ($OMBREL_RUNNER_SERVE).
  const std::string runner_program = build_dir() + "/runner-e2e-serve";
  std::unique_ptr<Child> runner;
  if (c.tcp_runner) {
    OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(runner_program), "runner-e2e-serve is not built");
    runner = std::make_unique<Child>(std::vector<std::string>{runner_program, "--dir", (dir.path() / "r2").string(),
                                                              "--tcp", "127.0.0.1:" + q});
    ASSERT_EQ(runner->ready(), "ws://127.0.0.1:" + q);
    std::ofstream(dir.path() / "r2.pid") << runner->pid();
  }
  std::string command = "exec '" + hub_program() + "' --dir '" + dir.path().string() + "'";
  for (auto arg : c.args) {
    if (const auto at = arg.find("{Q}"); at != std::string::npos) arg.replace(at, 3, q);
    command += " '" + arg + "'";
  }
  // The tool's standard input is a FIFO the scenario writes the operator's
  // answers into; opened read-write, so the open does not wait for a writer.
  const fs_path stdin_fifo = dir.path() / "hub.stdin";
  ASSERT_EQ(::mkfifo(stdin_fifo.c_str(), 0600), 0);
  command += " 0<>'" + stdin_fifo.string() + "'";
  command += " 2>'" + (dir.path() / "hub.log").string() + "'";
  Child hub({"/bin/sh", "-c", command});
  ASSERT_FALSE(hub.ready().empty()) << read_file(dir.path() / "hub.log");

  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/hub/hub_e2e.py";
  const std::string out = run_output("OMBREL_RUNNER_SERVE='" + runner_program + "' " + python() + " '" + script +
                                     "' " + c.scenario + " " + hub.ready() + " '" + dir.path().string() + "' " + q +
                                     " 2>&1");
  EXPECT_NE(out.find("PASS"), std::string::npos) << out << "\n--- hub log ---\n" << read_file(dir.path() / "hub.log");
  hub.stop();
  if (c.log_line) {
    EXPECT_NE(read_file(dir.path() / "hub.log").find(c.log_line), std::string::npos) << c.log_line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, HubE2e,
    ::testing::Values(
        Case{"start", {}, nullptr},
        Case{"key", {"--key"}, "hub key (for `ombrel-runner setup --hub-key`)"},
        Case{"workspace", {}, "rejected: 262145 bytes > 262144 cap"},
        Case{"exposure", {}, nullptr},
        Case{"outlet", {"--outlet", "127.0.0.1:{Q}"}, "hub-outlet listening (dial-in + enrollment)"},
        Case{"outlet_busy", {"--outlet", "127.0.0.1:{Q}"}, nullptr},
        Case{"shell", {}, nullptr},
        Case{"dial_in",
             {"--key", "--outlet", "127.0.0.1:{Q}", "--secret", "local-secret"},
             "dial-in connect REJECTED — id already held by another live instance (collision)",
             kR1Registry},
        Case{"pairing",
             {"--key", "--outlet", "127.0.0.1:{Q}", "--enroll-key", "enrol-key-E", "--secret", "local-secret"},
             "enrollment request pending approval",
             kR1Registry},
        Case{"pairing_limits",
             {"--key", "--outlet", "127.0.0.1:{Q}", "--approval-ms", "500", "--pairing-ms", "2000"},
             "pairing: the peer went silent"},
        Case{"outlet_limits", {"--key", "--outlet", "127.0.0.1:{Q}"}, nullptr, kR1Registry},
        Case{"outlet_silent",
             {"--key", "--outlet", "127.0.0.1:{Q}", "--upgrade-ms", "500"},
             "dial-in handshake rejected",
             kR1Registry},
        Case{"keepalive", {"--key", "--outlet", "127.0.0.1:{Q}"}, nullptr, kR1Registry},
        Case{"verify_close", {"--key", "--outlet", "127.0.0.1:{Q}"}, nullptr, kR1Registry},
        Case{"replay",
             {"--key", "--outlet", "127.0.0.1:{Q}", "--upgrade-ms", "5000"},
             "dial-in leg is ENCRYPTED (Noise NKpsk0)",
             kR1Registry},
        Case{"idle", {"--websocket-clients", "--idle-ms", "2000"}, "control client idle > IDLE_TIMEOUT — closing"},
        Case{"dialled", {"--runner", "r2=127.0.0.1:{Q}"}, nullptr, nullptr, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.scenario); });

// The advertisement on a network of the test's own (a veth pair in a private
// network namespace), resolved and seen withdrawn by python3-zeroconf and by
// avahi-browse through an avahi-daemon the test starts there.
TEST(HubMdns, ZeroconfResolvesTheHubAndSeesItGo) {
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(hub_program()), "hub-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system((python() + " -c 'import zeroconf' 2>/dev/null").c_str()) == 0,
                           "python3-zeroconf is missing");
  OMBREL_REQUIRE_REFERENCE(std::system("{ command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon; } >/dev/null") == 0,
                           "avahi-daemon, avahi-utils or dbus-daemon is missing");
  OMBREL_REQUIRE_REFERENCE(std::system("unshare -n -m true 2>/dev/null") == 0,
                           "no network or mount namespaces here (not root?)");
  ombrel_test::TempDir dir;
  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/hub/mdns_e2e.py";
  const std::string out = run_output("unshare -n -m --propagation private " + python() + " '" + script + "' '" + hub_program() + "' '" +
                                     dir.path().string() + "' 2>&1");
  EXPECT_NE(out.find("PASS"), std::string::npos) << out << "\n--- hub log ---\n" << read_file(dir.path() / "hub.log");
}

// The outlet from a peer that is not on loopback: a dummy interface with
// 10.9.9.1 in a private network namespace.
TEST(HubOutlet, RemotePeerIsHeldToNoiseAndKeptFromLocal) {
  OMBREL_REQUIRE_REFERENCE(std::filesystem::exists(hub_program()), "hub-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(websockets_ready(), "python3-websockets is missing");
  if (std::system("unshare -n true 2>/dev/null") != 0)
    GTEST_SKIP() << "unshare -n is not permitted here (not root?): no private network namespace for a non-loopback "
                    "peer";
  ombrel_test::TempDir dir;
  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/hub/outlet_netns_e2e.py";
  const std::string out = run_output("unshare -n " + python() + " '" + script + "' '" + hub_program() + "' '" +
                                     dir.path().string() + "' 2>&1");
  EXPECT_NE(out.find("PASS"), std::string::npos) << out << "\n--- hub log ---\n" << read_file(dir.path() / "hub.log");
}

}  // namespace
