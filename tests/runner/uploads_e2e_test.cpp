// A Claude Code conversation's uploads across runner restarts, end to end:
// runner-e2e-serve as its own process with a stand-in `claude` first on its
// search path. A file uploaded into the session lands in the conversation's
// folder; the sweep of each later start keeps it while the conversation's
// transcript exists in Claude Code's home and removes it once it is gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// Stands in for Claude Code: answers the version probe, writes the
// transcript of the conversation it was given where Claude Code keeps it,
// and waits until it is told to end.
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
mkdir -p "$home/projects/stand-in"
printf '{"type":"user"}\n' >> "$home/projects/stand-in/$conv.jsonl"
trap 'exit 0' TERM HUP INT
while :; do sleep 1; done
)sh";

bool built() { return fs::exists(beside_tests("runner-e2e-serve")); }

// The value after `flag` in a command line.
std::optional<std::string> after(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

TEST(UploadsEndToEnd, AConversationsUploadsStayWhileItsTranscriptExists) {
  OMBREL_REQUIRE_REFERENCE(built(), "runner-e2e-serve is not built");
  TempDir tmp;
  const fs::path t = fs::canonical(tmp.path());
  const fs::path bin = t / "bin";
  const fs::path work = t / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  std::ofstream(bin / "claude") << kStandIn;
  fs::permissions(bin / "claude", fs::perms::owner_all);

  fs::path uploaded;
  fs::path transcript;
  {
    ServeHarness harness(t, bin, {});
    ASSERT_FALSE(harness.socket().empty()) << harness.log();
    WsClient client(harness.socket());
    const json spawned = client.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "claude"}, {"cwd", work.string()}});
    ASSERT_EQ(spawned["op"], "spawned") << spawned.dump() << harness.log();
    const std::string sid = spawned["session_id"];
    // The conversation the runner started Claude Code on, and its transcript.
    std::optional<std::string> conversation;
    const auto limit = Clock::now() + 30s;
    while (Clock::now() < limit) {
      const auto kids = harness.children_named("claude");
      if (kids.size() == 1) conversation = after(proc_items(kids[0], "cmdline"), "--session-id");
      if (conversation && fs::exists(t / "claude/projects/stand-in" / (*conversation + ".jsonl"))) break;
      client.next(50ms);
    }
    ASSERT_TRUE(conversation.has_value()) << harness.log();
    transcript = t / "claude/projects/stand-in" / (*conversation + ".jsonl");
    ASSERT_TRUE(fs::exists(transcript));

    const json ready = client.ask(
        {{"op", "upload_begin"}, {"id", 2}, {"session_id", sid}, {"filename", "notes.txt"}, {"total_len", 5}});
    ASSERT_EQ(ready["op"], "upload_ready") << ready.dump();
    const std::string upload = ready["upload_id"];
    ASSERT_TRUE(client.send(chunk_frame(*ombrel_config_common::Uuid::parse(upload), 0, "hello")));
    const json done = client.ask({{"op", "upload_end"}, {"id", 3}, {"upload_id", upload}});
    ASSERT_EQ(done["op"], "upload_done") << done.dump();
    uploaded = done["path"].get<std::string>();
    EXPECT_EQ(uploaded.parent_path().filename(), "claude-" + *conversation);
    // The marker names the Claude Code home that holds the transcript.
    EXPECT_EQ(read_file(uploaded.parent_path() / "ombrel-owner"), "claude\n" + (t / "claude").string() + "\n");
  }  // the runner quits

  // A start while the conversation's transcript exists keeps its uploads.
  {
    ServeHarness harness(t, bin, {});
    ASSERT_FALSE(harness.socket().empty()) << harness.log();
    EXPECT_EQ(read_file(uploaded), "hello");
  }

  // Once the conversation is gone, the next start removes its folder.
  fs::remove(transcript);
  {
    ServeHarness harness(t, bin, {});
    ASSERT_FALSE(harness.socket().empty()) << harness.log();
    EXPECT_FALSE(fs::exists(uploaded.parent_path()));
  }
}

}  // namespace
}  // namespace ombrel_runner::test
