// The automatic restart end to end: runner-e2e-serve --plugins <build>/plugins
// as its own process, a stand-in `claude` first on its search path, the
// updater switched on through the settings requests while a Claude Code
// session runs. The session's plugins are then older than a start would
// get; once it has waited without input for the restart's quiet time, its
// instance record says idle and its updater note says free, the runner
// announces the restart to its clients and, a minute later, restarts it on
// the same conversation with the current plugins.
//
// The quiet time is the runner's own (300 s), so the case runs for about
// eight minutes; its suite is registered with its own time limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "serve_harness.hpp"
#include "skip_or_fail.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands in for Claude Code as far as the restart looks at it: answers the
// runner's version probe, writes its instance record (its conversation from
// --session-id or -r, its process start in clock ticks, status "idle") and a
// transcript line, sets an idle title, and waits until it is told to end.
constexpr const char* kStandIn = R"sh(#!/bin/sh
case "$1" in
  --version) echo "2.1.299 (Claude Code)"; exit 0 ;;
  --help) echo "Usage: claude [options] [command] [prompt]"; exit 0 ;;
esac
conv=
prev=
for a in "$@"; do
  case "$prev" in --session-id|-r|--resume) conv=$a ;; esac
  prev=$a
done
home=${CLAUDE_CONFIG_DIR:-$HOME/.claude}
mkdir -p "$home/sessions" "$home/projects/stand-in"
printf '{"type":"user"}\n' >> "$home/projects/stand-in/$conv.jsonl"
start=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)
record="$home/sessions/$$.json"
printf '{"pid":%s,"sessionId":"%s","procStart":"%s","status":"idle","kind":"interactive","entrypoint":"cli"}' \
  $$ "$conv" "$start" > "$record.tmp" && mv "$record.tmp" "$record"
trap 'rm -f "$record"; exit 0' TERM HUP INT
printf '\033]0;\342\234\263 Claude Code\007'
while :; do sleep 1; done
)sh";

bool built() {
  return fs::exists(beside_tests("runner-e2e-serve")) && fs::exists(beside_tests("plugins"));
}

// The value after `flag` in a command line.
std::optional<std::string> after(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

// The row of `sid` in the last sessions list among the messages, if any.
std::optional<json> row_of(const Received& r, const std::string& sid) {
  if (r.bytes.find("\"sessions\"") == std::string::npos || r.bytes.find(sid) == std::string::npos)
    return std::nullopt;
  const auto open = r.bytes.find('{');
  if (open == std::string::npos) return std::nullopt;
  const json j = json::parse(r.bytes.substr(open), nullptr, false);
  const json* list = find_key(j, "sessions");
  if (!list || !(*list)["sessions"].is_array()) return std::nullopt;
  for (const auto& row : (*list)["sessions"])
    if (row.value("session_id", "") == sid) return row;
  return std::nullopt;
}

// Stands in for the updater plugin of the running session: a note that says
// the session is free, rewritten with a greater counter at every call.
class Updater {
 public:
  Updater(fs::path note, std::string conversation) : note_(std::move(note)), conversation_(std::move(conversation)) {
    fs::create_directories(note_.parent_path());
    ::chmod(note_.parent_path().c_str(), 0700);
  }
  void write() {
    const fs::path tmp = note_.string() + ".tmp";
    std::ofstream(tmp) << json{{"v", 1}, {"session", conversation_}, {"n", ++n_}, {"free", true}}.dump();
    fs::rename(tmp, note_);
  }

 private:
  fs::path note_;
  std::string conversation_;
  std::uint64_t n_ = 0;
};

TEST(AutoRestartLong, AnOutdatedIdleSessionIsAnnouncedThenRestartedOnItsConversation) {
  OMBREL_REQUIRE_REFERENCE(built(), "runner-e2e-serve or the plugin folders are not built");
  TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path bin = t / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "claude") << kStandIn;
  fs::permissions(bin / "claude", fs::perms::owner_all);
  ServeHarness harness(t, bin, {"--plugins", beside_tests("plugins").string(), "--monitor-period", "500"},
                       {"SPDLOG_LEVEL=warn,ombrel_runner=info,ombrel_runner::auto_restart=trace"});
  ASSERT_FALSE(harness.socket().empty()) << harness.log();
  WsClient client(harness.socket());
  const json spawned = client.ask({{"op", "spawn"}, {"id", 3}, {"session_type", "claude"}, {"cwd", t.string()}});
  ASSERT_EQ(spawned["op"], "spawned") << spawned.dump() << harness.log();
  const std::string sid = spawned["session_id"];
  const auto deadline_of = [](auto limit) { return Clock::now() + limit; };
  auto limit = deadline_of(60s);
  while (harness.children_named("claude").empty() && Clock::now() < limit) client.next(50ms);
  const auto kids = harness.children_named("claude");
  ASSERT_EQ(kids.size(), 1u) << harness.log();
  const pid_t old_child = kids[0];
  const auto old_argv = proc_items(old_child, "cmdline");
  const auto conversation = after(old_argv, "--session-id");
  ASSERT_TRUE(conversation.has_value()) << ::testing::PrintToString(old_argv);
  EXPECT_EQ(plugin_dirs(old_argv), (std::vector<std::string>{"media-support", "attachment-marks", "linker"}))
      << ::testing::PrintToString(old_argv);
  // The updater's notes lie beside the runner's plugin copies.
  const auto copy = after(old_argv, "--plugin-dir");
  ASSERT_TRUE(copy.has_value());
  const fs::path notes = fs::path(*copy).lexically_normal().parent_path().parent_path().parent_path() / "updater";

  const json switched = switch_plugin(client, "updater", true);
  ASSERT_NE(switched["op"], "error") << switched.dump();

  // From here on the test reads every message the runner pushes; the note
  // is rewritten every few seconds, as the plugin does.
  Updater updater(notes / (sid + ".json"), *conversation);
  auto next_note = Clock::now();
  std::size_t looked = 0;
  const auto await = [&](const std::function<bool(const Received&)>& pred, std::chrono::seconds within) {
    const auto end = deadline_of(within);
    for (;;) {
      for (; looked < client.arrived.size(); ++looked)
        if (pred(client.arrived[looked])) return true;
      if (Clock::now() >= end) return false;
      if (Clock::now() >= next_note) {
        updater.write();
        next_note = Clock::now() + 5s;
      }
      client.next(200ms);
    }
  };

  ASSERT_TRUE(await(
      [&](const Received& r) {
        const auto row = row_of(r, sid);
        return row && row->value("plugins_outdated", false);
      },
      60s))
      << harness.log();

  // The announcement: the clients' list shows the planned restart, and the
  // log says why.
  std::optional<json> announced;
  ASSERT_TRUE(await(
      [&](const Received& r) {
        announced = row_of(r, sid);
        return announced && announced->contains("restart_planned");
      },
      480s))
      << harness.log();
  EXPECT_EQ((*announced)["restart_planned"]["why"], "plugins") << announced->dump();
  EXPECT_LE((*announced)["restart_planned"]["in_ms"].get<std::uint64_t>(), 60000u) << announced->dump();
  EXPECT_GT((*announced)["restart_planned"]["in_ms"].get<std::uint64_t>(), 50000u) << announced->dump();
  const auto announced_at = Clock::now();
  EXPECT_EQ(harness.logged({"announcing the restart of a session", "SessionId(" + sid + ")", "in_s=60",
                            "conversation=\"" + *conversation + "\""}),
            1u)
      << harness.log();

  // The restart: the old session leaves the list, a new one under a new id
  // takes its place, marked as restarted by the runner for its plugins.
  std::string fresh;
  std::optional<json> fresh_row;
  ASSERT_TRUE(await(
      [&](const Received& r) {
        if (r.bytes.find("\"restarted_by_runner\"") == std::string::npos) return false;
        const auto open = r.bytes.find('{');
        const json j = json::parse(r.bytes.substr(open == std::string::npos ? 0 : open), nullptr, false);
        const json* list = find_key(j, "sessions");
        if (!list || !(*list)["sessions"].is_array()) return false;
        for (const auto& row : (*list)["sessions"]) {
          if (row.value("session_id", "") == sid) return false;
          if (row.contains("restarted_by_runner")) {
            fresh = row.value("session_id", "");
            fresh_row = row;
          }
        }
        return !fresh.empty();
      },
      120s))
      << harness.log();
  EXPECT_NE(fresh, sid);
  // Not before the announced time has run out (a little slack for the list's
  // way to the client).
  EXPECT_GE(Clock::now() - announced_at,
            std::chrono::milliseconds((*announced)["restart_planned"]["in_ms"].get<std::uint64_t>()) - 5s);
  EXPECT_EQ(fresh_row->value("session_type", ""), "claude") << fresh_row->dump();
  EXPECT_EQ(fresh_row->value("cwd", ""), t.string()) << fresh_row->dump();
  EXPECT_EQ((*fresh_row)["restarted_by_runner"]["why"], "plugins") << fresh_row->dump();
  EXPECT_FALSE(fresh_row->value("plugins_outdated", false)) << fresh_row->dump();
  EXPECT_FALSE(fresh_row->contains("restart_planned")) << fresh_row->dump();
  EXPECT_EQ(harness.logged({"restarted by itself", "session=SessionId(" + sid + ")", "new=SessionId(" + fresh + ")"}),
            1u)
      << harness.log();

  // The new program resumes the same conversation, now with the updater
  // among its plugins and its note's place in its environment; the old one
  // is gone.
  limit = deadline_of(30s);
  std::vector<pid_t> now;
  while (Clock::now() < limit) {
    now = harness.children_named("claude");
    if (now.size() == 1 && now[0] != old_child) break;
    client.next(100ms);
  }
  ASSERT_EQ(now.size(), 1u) << harness.log();
  ASSERT_NE(now[0], old_child);
  const auto new_argv = proc_items(now[0], "cmdline");
  EXPECT_EQ(after(new_argv, "-r"), conversation) << ::testing::PrintToString(new_argv);
  EXPECT_EQ(plugin_dirs(new_argv),
            (std::vector<std::string>{"media-support", "attachment-marks", "linker", "updater"}))
      << ::testing::PrintToString(new_argv);
  EXPECT_EQ(env_of(proc_items(now[0], "environ"), "OMBREL_UPDATER_NOTE"), (notes / (fresh + ".json")).string());
  EXPECT_EQ(harness.logged("the restart by itself failed"), 0u) << harness.log();
}

}  // namespace
}  // namespace ombrel_runner::test
