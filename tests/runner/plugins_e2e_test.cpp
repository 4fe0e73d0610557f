// The plugins of a session start end to end: runner-e2e-serve --bus --links
// --plugins <build>/plugins as its own process, fake_claude first on the
// search path as `claude` (its --version line set by the test), Claude Code
// connected to the bus as the user does it, and the started program's own
// /proc/<pid>/cmdline and environ read as the system sees them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "serve_harness.hpp"
#include "skip_or_fail.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Started {
  std::unique_ptr<ServeHarness> harness;
  std::unique_ptr<WsClient> client;
  std::string sid;
  pid_t claude = -1;
  std::vector<std::string> cmdline, environ_items;
};

// A harness whose `claude` says it is `version`, Claude Code connected, one
// "claude" session spawned; its program's arguments and environment.
void start_claude(const fs::path& t, const std::string& version, Started& s,
                  std::vector<std::string> env = {}) {
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  fs::create_symlink(beside_tests("fake_claude"), bin / "claude");
  env.insert(env.end(), {"FAKE_CLAUDE_VERSION=" + version + " (Claude Code)", "NO_PROXY", "no_proxy"});
  s.harness = std::make_unique<ServeHarness>(
      t, bin, std::vector<std::string>{"--bus", "--links", "--plugins", beside_tests("plugins").string()}, env);
  ASSERT_FALSE(s.harness->socket().empty()) << s.harness->log();
  s.client = std::make_unique<WsClient>(s.harness->socket());
  const json connected = connect_agent(*s.client, "claude");
  ASSERT_NE(connected["op"], "error") << connected.dump();
  const json spawned = s.client->ask({{"op", "spawn"}, {"id", 3}, {"session_type", "claude"}, {"cwd", t.string()}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump() << s.harness->log();
  s.sid = spawned["session_id"];
  for (int i = 0; i < 600 && s.harness->children_named("claude").empty(); ++i)
    s.client->next(std::chrono::milliseconds(50));
  const auto kids = s.harness->children_named("claude");
  ASSERT_EQ(kids.size(), 1u) << s.harness->log();
  s.claude = kids[0];
  s.cmdline = proc_items(s.claude, "cmdline");
  s.environ_items = proc_items(s.claude, "environ");
}

bool plugins_built() {
  return fs::exists(beside_tests("runner-e2e-serve")) && fs::exists(beside_tests("ov-connector")) &&
         fs::exists(beside_tests("fake_claude")) && fs::exists(beside_tests("plugins"));
}

TEST(PluginsE2e, AClaudeSessionStartsWithFourPluginsAndTheConnectorsEnvironment) {
  OMBREL_REQUIRE_REFERENCE(plugins_built(), "runner-e2e-serve, ov-connector, fake_claude or the plugin folders are not built");
  TempDir tmp;
  Started s;
  ASSERT_NO_FATAL_FAILURE(start_claude(tmp.path(), "2.1.299", s));

  EXPECT_EQ(plugin_dirs(s.cmdline),
            (std::vector<std::string>{"media-support", "attachment-marks", "linker", "connector"}))
      << ::testing::PrintToString(s.cmdline);
  // Each copy is checked and lives in the runner's own plugin copies.
  for (std::size_t i = 0; i + 1 < s.cmdline.size(); ++i) {
    if (s.cmdline[i] == "--plugin-dir") {
      EXPECT_TRUE(fs::is_directory(s.cmdline[i + 1] + "/.claude-plugin")) << s.cmdline[i + 1];
    }
  }
  const auto endpoint = env_of(s.environ_items, "OMBREL_ENDPOINT");
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_TRUE(fs::is_socket(*endpoint)) << *endpoint;
  EXPECT_EQ(env_of(s.environ_items, "OMBREL_CONNECTOR"), beside_tests("ov-connector").string());
  EXPECT_EQ(env_of(s.environ_items, "NO_PROXY"), "127.0.0.1");
  EXPECT_EQ(env_of(s.environ_items, "no_proxy"), "127.0.0.1");

  // The connector the plugin starts (here fake_claude's child) is verified
  // and takes the session's mail.
  for (int i = 0; i < 600 && s.harness->logged("link: session connected") == 0; ++i)
    s.client->next(std::chrono::milliseconds(50));
  EXPECT_EQ(s.harness->logged({"link: session connected", "mail=true"}), 1u) << s.harness->log();
}

TEST(PluginsE2e, AnOlderClaudeCodeStartsWithoutTheConnector) {
  OMBREL_REQUIRE_REFERENCE(plugins_built(), "runner-e2e-serve, ov-connector, fake_claude or the plugin folders are not built");
  TempDir tmp;
  Started s;
  ASSERT_NO_FATAL_FAILURE(start_claude(tmp.path(), "2.1.296", s));

  EXPECT_EQ(plugin_dirs(s.cmdline), (std::vector<std::string>{"media-support", "attachment-marks", "linker"}))
      << ::testing::PrintToString(s.cmdline);
  EXPECT_FALSE(env_of(s.environ_items, "OMBREL_ENDPOINT").has_value());
  EXPECT_FALSE(env_of(s.environ_items, "OMBREL_CONNECTOR").has_value());
  EXPECT_EQ(s.harness->logged({"the session starts without this plugin", "connector",
                               "Claude Code 2.1.296 is older than 2.1.299"}),
            1u)
      << s.harness->log();
}

// The updater switched on through the settings requests: the older-plugin
// marks flag the running session, and the automatic restart weighs it past
// its first two rungs (switched on, outdated). Its own rungs (a conversation,
// 300 s of waiting without input, Claude Code's record, the plugin's note)
// are the restart ladder's tests.
TEST(PluginsE2e, SwitchingTheUpdaterOnMarksTheSessionAndTheAutomaticRestartWeighsIt) {
  OMBREL_REQUIRE_REFERENCE(plugins_built(), "runner-e2e-serve, ov-connector, fake_claude or the plugin folders are not built");
  TempDir tmp;
  Started s;
  ASSERT_NO_FATAL_FAILURE(
      start_claude(tmp.path(), "2.1.299", s, {"SPDLOG_LEVEL=warn,ombrel_runner=info,ombrel_runner::auto_restart=trace"}));
  const json switched = switch_plugin(*s.client, "updater", true);
  ASSERT_NE(switched["op"], "error") << switched.dump();

  // The session's row in a later sessions list says its plugins are older
  // than a start would get now.
  const auto outdated = [&](const Received& r) {
    return r.bytes.find(s.sid) != std::string::npos && r.bytes.find("\"plugins_outdated\":true") != std::string::npos;
  };
  const bool seen = std::any_of(s.client->arrived.begin(), s.client->arrived.end(), outdated) ||
                    s.client->until(outdated, std::chrono::seconds(60)).has_value();
  ASSERT_TRUE(seen) << s.harness->log();

  // The task's passes come every 30 s; one after the mark holds the session
  // for a later rung than the first two.
  const auto weighed = [&] {
    std::istringstream in(s.harness->log());
    for (std::string line; std::getline(in, line);)
      if (line.find("not restarted by itself") != std::string::npos && line.find("hold=") != std::string::npos &&
          line.find("hold=Off") == std::string::npos && line.find("hold=NotOutdated") == std::string::npos)
        return true;
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!weighed() && std::chrono::steady_clock::now() < limit) s.client->next(std::chrono::milliseconds(100));
  EXPECT_TRUE(weighed()) << s.harness->log();
}

}  // namespace
}  // namespace ombrel_runner::test
