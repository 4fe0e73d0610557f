// The agents' bus consent: the arguments and lines each agent is given, the
// TOML of the Codex overrides (read back by Python's tomllib), the scope, the
// connected set, and the follower's notices on the real settings channel.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/consent/args.hpp"
#include "runner/consent/follow.hpp"
#include "runner/consent/passed.hpp"
#include "runner/launch/runner_settings.hpp"
#include "command_output.hpp"
#include "support.hpp"

namespace ombrel_runner::consent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::command_output;
using test::write_file;

// Claude's allow-list needs no connector path, while Codex gets its overrides once a path is
// given. An agent that is neither, here "shell", gets no arguments even with a path.
TEST(Consent, ArgumentsAndLines) {
  EXPECT_EQ(args("claude", std::nullopt),
            (std::vector<std::string>{"--allowedTools", "mcp__ov-connector__ombrel_bus,mcp__plugin_ov-connector_ov-connector__ombrel_bus"}));
  EXPECT_EQ(args("codex", std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(args("shell", fs::path("/x")), std::vector<std::string>{});
  EXPECT_EQ(args("codex", fs::path("/opt/ov-connector")),
            (std::vector<std::string>{"-c", "mcp_servers.ombrel_vask.command='/opt/ov-connector'", "-c",
                                      "mcp_servers.ombrel_vask.args=['mcp']", "-c",
                                      "mcp_servers.ombrel_vask.env_vars=['OMBREL_BUS']", "-c",
                                      "mcp_servers.ombrel_vask.default_tools_approval_mode='approve'"}));
  EXPECT_EQ(passed("claude", std::nullopt), std::vector<std::string>{"--allowedTools mcp__ov-connector__ombrel_bus,mcp__plugin_ov-connector_ov-connector__ombrel_bus"});
  EXPECT_EQ(passed("codex", std::nullopt),
            std::vector<std::string>{"OMBREL_BUS=<the session's own credential for the bus>"});
  const auto codex = passed("codex", fs::path("/c"));
  ASSERT_EQ(codex.size(), 5u);
  EXPECT_EQ(codex[0], "-c mcp_servers.ombrel_vask.command='/c'");
  EXPECT_EQ(passed_all(std::nullopt).size(), 2u);
}

TEST(Consent, OverrideValuesParseBackToThePath) {
  // A TOML literal string in single quotes cannot hold an apostrophe, a line break or most control
  // characters, so several of these paths need the escaped form. The length 7 counts the literal's
  // closing NUL, so that path ends in a NUL byte after 0x01 and 0x7f.
  const std::vector<std::string> paths = {"/opt/a b/ov-connector", "/it's/here", "/line\nfeed", "/cr\rand\"quote\\",
                                          "/tab\there", std::string("/ctl\x01\x7f", 7), "/ünï"};
  TempDir tmp;
  std::string doc;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto a = args("codex", fs::path(paths[i]));
    // a[0] is the -c flag and a[1] the command override. Cutting at the first '=' leaves just the
    // TOML value, which gets a plain key v0, v1 and so on, so that one file holds all the cases.
    const std::string& override_text = a[1];
    doc += "v" + std::to_string(i) + " = " + override_text.substr(override_text.find('=') + 1) + "\n";
  }
  write_file(tmp / "o.toml", doc);
  // The values come back as a JSON array in the order v0, v1 and so on, which is the order of
  // paths, so the two can be compared directly.
  const std::string out =
      command_output("python3 -c 'import tomllib,sys,json; d=tomllib.load(open(sys.argv[1],\"rb\")); "
                     "print(json.dumps([d[\"v%d\" % i] for i in range(len(d))]))' " +
                     (tmp / "o.toml").string());
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json(paths)) << doc;
  EXPECT_EQ(toml_string("it's"), "\"it's\"");
  EXPECT_EQ(toml_string("plain"), "'plain'");
}

TEST(Consent, ScopeConnectedAndTold) {
  const auto lines = passed("codex", fs::path("/c"));
  // Codex's stored scope comes from its lines without a path. Once the path is /c those lines
  // differ, so the old consent no longer counts; Claude's lines do not depend on the path and its
  // consent stands.
  AgentConsents stored{{"codex", {true, 1, scope(passed("codex", std::nullopt)), "v", "me"}},
                       {"claude", {true, 1, scope(passed("claude", std::nullopt)), "v", "me"}}};
  EXPECT_EQ(connected(stored, passed_all(fs::path("/c"))), std::set<std::string>{"claude"});
  stored["codex"].scope = scope(lines);
  EXPECT_EQ(connected(stored, passed_all(fs::path("/c"))), (std::set<std::string>{"claude", "codex"}));
  stored["codex"].on = false;
  EXPECT_EQ(connected(stored, passed_all(fs::path("/c"))), std::set<std::string>{"claude"});
  // told() keeps at most 80 characters, so 100 become 80, and it trims blanks at both ends,
  // including the three-byte em space U+2003.
  EXPECT_EQ(told(std::string(100, 'z')), std::string(80, 'z'));
  EXPECT_EQ(told("\t  the app \xE2\x80\x83"), "the app");
}

TEST(Consent, FollowerSendsOneNoticePerChangeOfTheConnectedSet) {
  using runner_settings::SettingsRuntime;
  boost::asio::io_context io;  // outlives the runtime, whose channel wakes the follower at its end
  SettingsRuntime rt({}, {}, std::nullopt, 0, true, {}, {}, passed_all(std::nullopt));
  int notices = 0;
  follow(io.get_executor(), rt.connected, rt.changed.subscribe(), [&] { ++notices; });
  // Lets the follower start on the empty set before the first change, so that later notices are
  // measured against it.
  io.poll();
  const auto change = [&](const AgentConsents& agents) {
    runner_settings::SettingsSidecar s;
    s.agents = agents;
    rt.adopt(s);
    rt.changed.send(0);
    io.poll();
  };
  change({});
  EXPECT_EQ(notices, 0);
  const AgentConsents claude_on{{"claude", {true, 1, scope(passed("claude", std::nullopt)), "v", "me"}}};
  change(claude_on);
  EXPECT_EQ(notices, 1);
  change(claude_on);
  change(claude_on);
  EXPECT_EQ(notices, 1);
  rt.set_agents_passed(passed_all(fs::path("/c")));  // claude's lines stay: still connected
  rt.changed.send(0);
  io.poll();
  EXPECT_EQ(notices, 1);
  // Losing an agent changes the set just as gaining one does, hence the second notice.
  change({});
  EXPECT_EQ(notices, 2);
}

}  // namespace
}  // namespace ombrel_runner::consent
