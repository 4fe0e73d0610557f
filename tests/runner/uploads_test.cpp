// Uploads over a real client link into a live session: the whole road of a
// file (begin, chunks, end) checked against sha256sum, the size limit, bad
// chunks, ends from the wrong connection, a link closed mid-upload, and a
// conversation's uploads across runner restarts.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "common/paths.hpp"
#include "proto/frame.hpp"
#include "runner/ws/requests/uploads.hpp"
#include "serve_harness.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
using ombrel_config_common::Uuid;
using ombrel_test::LogCapture;

std::string sha256sum(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n).substr(0, 64);
}

// A runner with one live `cat` session and a client attached to the link.
struct Fixture {
  TestRunner runner{resolved_with({{"cat", "/bin/cat", {}}})};
  std::string session;

  Fixture() {
    WsClient c(runner.socket());
    const json spawned = c.ask(1, R"({"op":"spawn","id":1,"session_type":"cat"})");
    EXPECT_EQ(spawned["op"], "spawned") << spawned.dump();
    session = spawned.value("session_id", "");
  }
  ~Fixture() {
    WsClient c(runner.socket());
    c.ask(99, R"({"op":"kill","id":99,"session_id":")" + session + R"("})");
  }
  std::string begin(std::uint64_t id, std::string_view name, std::uint64_t total) const {
    return R"({"op":"upload_begin","id":)" + std::to_string(id) + R"(,"session_id":")" + session +
           R"(","filename":")" + std::string(name) + R"(","total_len":)" + std::to_string(total) + "}";
  }
};

std::string end(std::uint64_t id, const std::string& upload) {
  return R"({"op":"upload_end","id":)" + std::to_string(id) + R"(,"upload_id":")" + upload + R"("})";
}

TEST(UploadRequests, TheKeeperFollowsTheSessionsConversationAndHome) {
  const auto id = Uuid::v7();
  EXPECT_FALSE(ws::conn::transfer_keeper_of(nullptr, "/c", id, "/x").has_value());
  struct Case {
    std::optional<std::string> agent, cwd, conversation, config_dir;
    std::string folder;  // what the keeper names
    std::string home;    // the conversation form's folder; empty: the session form
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "session-" + id.to_string(), ""},
      {"claude", std::nullopt, "conv-1", std::nullopt, "claude-conv-1", "/claude-home"},
      // The working folder holds no transcripts: the runner's Claude Code home does.
      {"claude", "/work", "conv-1", std::nullopt, "claude-conv-1", "/claude-home"},
      // A session started with a configuration folder of its own keeps its transcripts there.
      {"claude", "/work", "conv-1", "/own-claude", "claude-conv-1", "/own-claude"},
      {"claude", "/work", "conv-1", "", "claude-conv-1", "/claude-home"},
      {"codex", "/work", "conv-2", "/own-claude", "codex-conv-2", "/codex-home"},
      {"claude", "/work", "not valid!", std::nullopt, "session-" + id.to_string(), ""},
      {std::nullopt, "/work", "conv-3", std::nullopt, "session-" + id.to_string(), ""},  // a shell's key is no agent's
  };
  for (const auto& c : cases) {
    session::SessionHandle h;
    h.agent = c.agent;
    h.cwd = c.cwd;
    h.conversation = c.conversation;
    h.context.claude_config_dir = c.config_dir;
    const auto keeper = ws::conn::transfer_keeper_of(&h, "/claude-home", id, "/codex-home");
    ASSERT_TRUE(keeper.has_value());
    EXPECT_EQ(keeper->folder_name(), c.folder);
    const auto* conv = std::get_if<transfer::Keeper::Conversation>(&keeper->form);
    EXPECT_EQ(conv ? conv->home : "", c.home) << c.folder << " " << c.config_dir.value_or("-");
  }
}

TEST(UploadRequests, FiveMebibytesLandWholeInTheSessionsFolder) {
  Fixture f;
  TempDir dir;
  std::string data(5 * 1024 * 1024, '\0');
  std::mt19937 gen(7);
  std::generate(data.begin(), data.end(), [&] { return static_cast<char>(gen()); });
  write_file(dir / "source.bin", data);

  WsClient c(f.runner.socket());
  const json ready = c.ask(2, f.begin(2, "shot.png", data.size()));
  ASSERT_EQ(ready["op"], "upload_ready") << ready.dump();
  const std::string upload = ready["upload_id"];
  const auto id = *Uuid::parse(upload);
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < data.size(); at += ombrel_proto::UPLOAD_CHUNK_MAX)
    ASSERT_TRUE(c.send(chunk_frame(id, seq++, std::string_view(data).substr(at, ombrel_proto::UPLOAD_CHUNK_MAX))));

  const json done = c.ask(3, end(3, upload));
  ASSERT_EQ(done["op"], "upload_done") << done.dump();
  const std::filesystem::path path = done["path"].get<std::string>();
  EXPECT_EQ(path.parent_path().filename(), "session-" + f.session);
  EXPECT_TRUE(path.filename().string().ends_with("-shot.png")) << path;
  EXPECT_EQ(sha256sum(path), sha256sum(dir / "source.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UploadRequests, RefusalsReachTheClientWithTheirOwnTexts) {
  LogCapture log;
  std::string session;
  const std::string other = Uuid::v4().to_string();
  {
    Fixture f;
    session = f.session;
    WsClient c(f.runner.socket());
    EXPECT_EQ(c.ask(2, f.begin(2, "a.txt", 5'242'880))["op"], "upload_ready");
    EXPECT_EQ(c.ask(3, f.begin(3, "a.txt", 5'242'881)),
              json({{"op", "error"}, {"id", 3}, {"message", "file is too large (5242881 B > 5242880 B limit)"}}));
    EXPECT_EQ(c.ask(4, R"({"op":"upload_begin","id":4,"session_id":")" + other +
                            R"(","filename":"a","total_len":1})"),
              json({{"op", "error"}, {"id", 4}, {"message", "unknown session"}}));
    EXPECT_EQ(c.ask(5, end(5, Uuid::v4().to_string()))["message"], "no such upload");
  }
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "WARN ombrel_runner::ws::conn: upload begin refused session=\"SessionId(" + session +
                                   ")\" error=\"file is too large (5242881 B > 5242880 B limit)\""),
            1u);
  EXPECT_EQ(count_lines(lines, "SessionId(" + other), 0u);  // an unknown session logs nothing
  EXPECT_EQ(count_lines(lines, "WARN ombrel_runner::ws::conn: upload end for an unknown upload upload=\"UploadId("),
            1u);
}

TEST(UploadRequests, ABadChunkOrAnotherConnectionLeavesNothingToEnd) {
  LogCapture log;
  Fixture f;
  WsClient a(f.runner.socket());
  WsClient b(f.runner.socket());

  // Out of order: aborted at once, its partial file removed.
  const json first = a.ask(2, f.begin(2, "x.bin", 10));
  ASSERT_EQ(first["op"], "upload_ready");
  const std::string bad = first["upload_id"];
  ASSERT_TRUE(a.send(chunk_frame(*Uuid::parse(bad), 1, "abc")));
  EXPECT_EQ(a.ask(3, end(3, bad))["message"], "no such upload");

  // Another connection can neither end an upload nor write to it.
  const json second = a.ask(4, f.begin(4, "y.bin", 3));
  const std::string good = second["upload_id"];
  ASSERT_TRUE(b.send(chunk_frame(*Uuid::parse(good), 0, "zzz")));
  EXPECT_EQ(b.ask(5, end(5, good))["message"], "no such upload");
  ASSERT_TRUE(a.send(chunk_frame(*Uuid::parse(good), 0, "abc")));
  const json done = a.ask(6, end(6, good));
  ASSERT_EQ(done["op"], "upload_done") << done.dump();
  EXPECT_EQ(read_file(done["path"].get<std::string>()), "abc");
  // Ended once: a second end finds nothing.
  EXPECT_EQ(a.ask(7, end(7, good))["message"], "no such upload");

  const std::filesystem::path folder = std::filesystem::path(done["path"].get<std::string>()).parent_path();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);  // the aborted upload left no file

  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "WARN ombrel_runner::ws::conn: upload aborted on a bad chunk seq=1 len=3 "
                               "error=\"upload out of order (expected 0, got 1)\""),
            1u);
  EXPECT_EQ(count_lines(lines, "upload end for an unknown upload"), 3u);
  EXPECT_EQ(count_lines(lines, "INFO ombrel_runner::ws::conn: upload done file=\"" + done["path"].get<std::string>()),
            1u);
}

TEST(UploadRequests, ClosingTheLinkMidUploadAbortsIt) {
  LogCapture log;
  std::filesystem::path partial;
  {
    Fixture f;
    {
      WsClient c(f.runner.socket());
      const json ready = c.ask(2, f.begin(2, "half.bin", 100));
      ASSERT_EQ(ready["op"], "upload_ready");
      ASSERT_TRUE(c.send(chunk_frame(*Uuid::parse(ready["upload_id"].get<std::string>()), 0, "half")));
      c.ask(3, R"({"op":"list","id":3})");  // the chunk was written
      const auto folder = *ombrel_config_common::paths::ombrel_dir() / "transfer" / ("session-" + f.session);
      for (const auto& e : std::filesystem::directory_iterator(folder)) partial = e.path();
      EXPECT_EQ(read_file(partial), "half");
    }
  }  // the runner winds the connection down
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(count_lines(log.lines(),
                        "WARN ombrel_runner::ws::conn: connection closed mid-upload — aborting in-flight transfers "
                        "count=1"),
            1u);
}

// A Claude Code conversation's uploads across runner restarts, end to end:
// runner-e2e-serve as its own process with a stand-in `claude` first on its
// search path. A file uploaded into the session lands in the conversation's
// folder; the sweep of each later start keeps it while the conversation's
// transcript exists in Claude Code's home and removes it once it is gone.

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

bool serve_built() { return fs::exists(beside_tests("runner-e2e-serve")); }

// The value after `flag` in a command line.
std::optional<std::string> after(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

TEST(UploadsEndToEnd, AConversationsUploadsStayWhileItsTranscriptExists) {
  OMBREL_REQUIRE_REFERENCE(serve_built(), "runner-e2e-serve is not built");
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
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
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
