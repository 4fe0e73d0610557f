// Peer references against sha256sum, the instance lookup of a session and
// the prompt cache over a real history file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "claude_state/instances.hpp"
#include "runner/monitor/claude_peer.hpp"
#include "runner/monitor/claude_prompts.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace peer = ombrel_runner::claude_peer;
namespace fs = std::filesystem;
using ombrel_claude_state::ClaudeInstance;

namespace {

// The first 12 hex digits of `printf 'session:%s' TEXT | sha256sum`.
std::string sha256sum_ref(const std::string& text) {
  ombrel_test::TempDir dir;
  const auto input = dir / "in";
  // The text goes through a file, so its characters never meet the shell. The unnamed stream
  // closes at the end of this statement, which puts the bytes in place before sha256sum reads
  // them.
  std::ofstream(input, std::ios::binary) << "session:" << text;
  std::string cmd = "sha256sum '" + input.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start gives an empty string, which cannot equal a 12-digit reference, so the
  // comparison fails rather than passing unnoticed.
  if (!p) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  ::pclose(p);
  return out.substr(0, 12);
}

ClaudeInstance inst(std::uint32_t pid, std::string session, std::string socket, std::string name = "n") {
  ClaudeInstance i;
  i.pid = pid;
  i.session_id = std::move(session);
  i.messaging_socket_path = std::move(socket);
  i.name = std::move(name);
  return i;
}

}  // namespace

TEST(ClaudePeer, ReferenceMatchesSha256sum) {
  // The empty text still hashes the "session:" prefix, and the last one has bytes outside ASCII,
  // which must be hashed as they stand.
  for (std::string text : {"", "/tmp/cc-socks/32091.sock", "sock-11", "ü/ß"}) {
    const auto got = peer::claude_peer_ref(text);
    EXPECT_EQ(got.size(), 12u);
    EXPECT_EQ(got, sha256sum_ref(text)) << text;
  }
  // From Python's hashlib: digests whose first byte is below 16 keep the zero.
  EXPECT_EQ(peer::claude_peer_ref(""), "0bc8506e4d85");
  EXPECT_EQ(peer::claude_peer_ref("sock-11"), "017273d9b5ea");
}

TEST(ClaudePeer, InstanceOfASession) {
  // Pid 20 has no socket, and the ids "dup" and "b" each occur twice, so that the order of lookup
  // and an ambiguous id both show in the results.
  const std::vector<ClaudeInstance> live = {inst(10, "a", "/s/10", "ten"), inst(20, "b", ""),
                                            inst(30, "dup", "/s/30"), inst(40, "dup", "/s/40"),
                                            inst(50, "b", "/s/50", "fifty")};
  struct Case {
    const char* name;
    std::optional<std::int32_t> agent;
    std::optional<std::int32_t> child;
    std::optional<std::string> session;
    peer::Peer want;
  };
  // The agent pid is tried first, then the child pid, then the session id. In the first case pid
  // 10 wins although "b" names other instances. In the third, pid 20 is found without a socket,
  // and that ends the search with an empty peer even though "a" would match.
  const Case cases[] = {
      {"by agent pid", 10, std::nullopt, "b", {peer::claude_peer_ref("/s/10"), "ten"}},
      {"unknown agent pid, child pid", 99, 10, std::nullopt, {peer::claude_peer_ref("/s/10"), "ten"}},
      {"by pid without a socket: no fall-back", 20, std::nullopt, "a", {}},
      {"two with the id", std::nullopt, std::nullopt, "dup", {}},
      {"by id", std::nullopt, std::nullopt, "a", {peer::claude_peer_ref("/s/10"), "ten"}},
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(peer::peer_of(live, c.agent, c.child, c.session), c.want) << c.name;
}

TEST(ClaudePrompts, CacheFollowsTheFileStamp) {
  ombrel_test::TempDir dir;
  const ombrel_claude_state::ClaudeHome home{dir.path()};
  const auto history = dir / "history.jsonl";
  ombrel_runner::claude_prompts::PromptCache cache;

  // A missing history file gives an empty map to read, not a null result.
  EXPECT_TRUE(cache.last_prompts(home)->empty());
  fs::copy_file(fs::path(ombrel_test::testdata_dir()) / "agents/claude-code-2.1.328-linux/history.jsonl", history);
  auto first = cache.last_prompts(home);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->contains("6a72f491-a7cc-4bb9-ac80-09d4dab74d4e"));
  EXPECT_EQ(cache.last_prompts(home), first);  // same stamp: the same map

  // Removed: an empty map, the cache kept; back unchanged: the cached map.
  const auto kept = dir / "kept";
  // A rename keeps length and modification time, so the file comes back with the stamp the cache
  // remembers.
  fs::rename(history, kept);
  EXPECT_TRUE(cache.last_prompts(home)->empty());
  fs::rename(kept, history);
  EXPECT_EQ(cache.last_prompts(home), first);

  // Rewritten with the same length and time: still the cached map.
  const auto when = fs::last_write_time(history);
  std::string text;
  {
    std::ifstream in(history, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto pos = text.find("\"display\":\"");
  ASSERT_NE(pos, std::string::npos);
  // The key with its quotes and colon is 11 characters, so this is the first character of the
  // prompt. Swapping one letter changes the content and keeps the length.
  text[pos + 11] = text[pos + 11] == 'Z' ? 'Y' : 'Z';
  std::ofstream(history, std::ios::binary) << text;
  // Writing gave the file a new time; putting the old one back leaves the stamp as it was.
  fs::last_write_time(history, when);
  EXPECT_EQ(cache.last_prompts(home), first);
  // A time one second later is enough to change the stamp, so the file is read again and a new map
  // is returned.
  fs::last_write_time(history, when + std::chrono::seconds(1));
  EXPECT_NE(cache.last_prompts(home), first);
}
