// End to end with the real Claude Code, when its npm package is installed:
// started offline in a pseudo-terminal with a dummy key, given one prompt,
// its own instance record, transcript and history must read as the readers
// promise. Skipped when `claude` is not on the search path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "claude_state/history.hpp"
#include "claude_state/instances.hpp"
#include "claude_state/state.hpp"
#include "claude_state/transcript.hpp"
#include "fixture.hpp"

namespace cs = ombrel_claude_state;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

constexpr const char* kKey = "sk-ant-dummy";

// Claude Code in a pseudo-terminal; its output is drained so it never blocks.
class ClaudeInPty {
 public:
  ClaudeInPty(const fs::path& config, const fs::path& work) {
    winsize ws{40, 120, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      // Everything the agent writes stays in the test's folder.
      ::setenv("HOME", config.parent_path().c_str(), 1);
      ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
      ::setenv("ANTHROPIC_API_KEY", kKey, 1);
      ::setenv("TERM", "xterm-256color", 1);
      ::setenv("DISABLE_AUTOUPDATER", "1", 1);
      ::execlp("claude", "claude", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~ClaudeInPty() {
    if (pid_ > 0) {
      // Asked first, so that it removes its record and socket; then forced.
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      bool gone = wait_for([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
      if (!gone) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (master_ >= 0) ::close(master_);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }

  // Drains output until `done` holds or the deadline passes.
  template <typename Pred>
  bool wait_for(Pred done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0) {
          output_.append(buf, static_cast<std::size_t>(n));
          if (output_.size() > (1u << 20)) output_.erase(0, output_.size() - (1u << 19));
        }
      }
    }
    return done();
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;

 public:
  std::string output_;
};

}  // namespace

TEST(RealAgentEndToEnd, ClaudeCodeInstanceTranscriptAndHistory) {
  if (!test_support::have_program("claude"))
    GTEST_SKIP() << "Claude Code is not installed (npm package @anthropic-ai/claude-code): end-to-end test skipped";
  TempDir dir;
  const fs::path config = dir / "config";
  const fs::path work = fs::canonical(dir.path()) / "work";
  fs::create_directories(work);
  // Onboarding, the key question and the folder trust question answered ahead.
  test_support::write_file(config / ".claude.json",
                           std::string(R"({"hasCompletedOnboarding":true,"theme":"dark",)") +
                               R"("customApiKeyResponses":{"approved":[")" + kKey + R"("],"rejected":[]},)" +
                               R"("projects":{")" + work.string() +
                               R"(":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}})");
  const cs::ClaudeHome home{config};
  // The agent's socket, removed after the agent ends should it remain.
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } socket;
  ClaudeInPty claude(config, work);

  std::vector<cs::ClaudeInstance> live;
  ASSERT_TRUE(claude.wait_for(
      [&] {
        live = cs::live_instances(home);
        return !live.empty();
      },
      std::chrono::seconds(40)))
      << "no instance record appeared";
  ASSERT_EQ(live.size(), 1u);
  const cs::ClaudeInstance& rec = live[0];
  EXPECT_EQ(rec.cwd, work.string());
  // This machine's pid domain and start token are the forms the agent writes.
  EXPECT_EQ(rec.pid_domain, cs::local_pid_domain().value_or(""));
  const auto token = cs::process_start_token(rec.pid);
  ASSERT_TRUE(token);
  EXPECT_EQ(rec.proc_start, *token);
  EXPECT_TRUE(cs::foreign_instances_with(home, cs::local_pid_domain(), std::nullopt).empty());

  // One prompt, once the input line is shown: the transcript and the
  // history get it. The text and the Enter key go separately, as typed.
  ASSERT_TRUE(claude.wait_for([&] { return claude.output_.find("for shortcuts") != std::string::npos; },
                              std::chrono::seconds(40)))
      << "the input line did not appear";
  claude.type("hello there");
  claude.wait_for([] { return false; }, std::chrono::seconds(1));
  claude.type("\r");
  std::optional<cs::TranscriptMeta> meta;
  ASSERT_TRUE(claude.wait_for(
      [&] {
        auto idx = cs::TranscriptIndex::build(home);
        const auto* p = idx.by_stem(rec.session_id);
        if (p) meta = cs::read_transcript_meta(*p);
        return meta && !meta->cwd.empty() && !cs::last_prompts(home).empty();
      },
      std::chrono::seconds(25)))
      << "no transcript or history appeared";
  EXPECT_EQ(meta->cwd, work.string());
  EXPECT_FALSE(meta->version.empty());
  EXPECT_NE(cs::session_state(meta->last_type, 0), cs::kStateUnknown);
  EXPECT_EQ(cs::last_prompts(home).at(rec.session_id), "hello there");
  socket.path = rec.messaging_socket_path;
}
