// The plugin copies claim: owner, readers in slot order, refusal when every
// lock is taken or the folder is a link, a lock error, and an answer that is
// kept. Other runner processes are the helper program runner-claim-probe,
// built beside this one; flock locks belong to the open file, so claims made
// inside this process stand for further runners too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/helpers/claim_text.hpp"
#include "runner/plugins/claim.hpp"
#include "support.hpp"

extern char** environ;

namespace ombrel_runner::plugins {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::claim_text;

// Another runner process on the same copies folder: it claims, says what it
// got, and holds its locks until its stdin closes.
class RunnerProcess {
 public:
  explicit RunnerProcess(const fs::path& dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "runner-claim-probe").string();
    std::string folder = dir.string();
    char* argv[] = {exe.data(), folder.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~RunnerProcess() {
    ::close(stdin_);
    ::close(stdout_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The claim the process reported.
  std::string claim() {
    std::string all;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      all.push_back(c);
      const auto at = all.find("claim=");
      if (at != std::string::npos && all.back() == '\n') return all.substr(at + 6, all.size() - at - 7);
    }
    return "no answer: " + all;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(PluginClaim, RunnerProcessesTakeOwnerThenReaderSlotsInOrder) {
  TempDir tmp;
  const fs::path dir = tmp / "plugins";
  RunnerProcess first(dir);
  EXPECT_EQ(first.claim(), "owner");
  RunnerProcess second(dir);
  EXPECT_EQ(second.claim(), "reader0");
  RunnerProcess third(dir);
  EXPECT_EQ(third.claim(), "reader1");
}

TEST(PluginClaim, TheTenthRunnerIsRefusedAndOnlyAnOwnerWithoutReadersTidies) {
  TempDir tmp;
  const fs::path dir = tmp / "plugins";
  std::vector<std::unique_ptr<CopiesClaim>> runners;
  for (int i = 0; i < 1 + kReaderSlots; ++i) {
    runners.push_back(std::make_unique<CopiesClaim>(dir));
    EXPECT_EQ(claim_text(runners.back()->get()), i == 0 ? "owner" : "reader" + std::to_string(i - 1));
  }
  CopiesClaim tenth(dir);
  EXPECT_EQ(claim_text(tenth.get()), "refused");
  EXPECT_FALSE(tenth.hands_over());
  EXPECT_EQ(tenth.refusal(), "more runners share " + dir.string() + " than can take turns");
  EXPECT_TRUE(runners[0]->hands_over());
  EXPECT_FALSE(runners[0]->may_tidy());  // readers are alive
  EXPECT_FALSE(runners[1]->may_tidy());  // a reader never tidies

  TempDir alone;
  CopiesClaim owner(alone / "plugins");
  EXPECT_TRUE(owner.may_tidy());
  EXPECT_TRUE(fs::is_directory(alone / "plugins"));
}

TEST(PluginClaim, ALinkedFolderIsRefusedWithAWarning) {
  ombrel_test::LogCapture log;
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "plugins");
  CopiesClaim claim(tmp / "plugins");
  EXPECT_EQ(claim_text(claim.get()), "refused-link");
  EXPECT_FALSE(fs::exists(tmp / "real" / "locks"));
  bool found = false;
  for (const auto& line : log.lines()) {
    found |= line.find("WARN ombrel_runner::plugins: the plugin copies' folder is a link; no plugin is handed over "
                       "link=\"" +
                       (tmp / "plugins").string() + "\"") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST(PluginClaim, ALockErrorKeepsOwnerButNeverTidies) {
  TempDir tmp;
  const fs::path dir = tmp / "plugins";
  fs::create_directory(dir);
  test::write_file(dir / "locks", "not a folder");
  CopiesClaim claim(dir);
  EXPECT_EQ(claim_text(claim.get()), "owner-after-error");
  EXPECT_TRUE(claim.hands_over());
  EXPECT_FALSE(claim.may_tidy());
}

TEST(PluginClaim, TheAnswerIsKeptWithoutTouchingFilesAgain) {
  TempDir tmp;
  const fs::path dir = tmp / "plugins";
  CopiesClaim claim(dir);
  EXPECT_EQ(claim_text(claim.get()), "owner");
  fs::rename(dir, tmp / "moved");
  EXPECT_EQ(claim_text(claim.get()), "owner");
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace ombrel_runner::plugins
