// The plugin copies claim: owner, readers in slot order, refusal when every
// lock is taken or the folder is a link, a lock error, and an answer that is
// kept. Runner processes are this test program started again in a probe
// mode; flock locks belong to the open file, so claims made inside this
// process stand for further runners too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/plugins/claim.hpp"
#include "support.hpp"

extern char** environ;

namespace ombrel_runner::plugins {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string describe(const Claim& c) {
  if (const auto* o = std::get_if<ClaimOwner>(&c)) return o->lock_failed ? "owner-after-error" : "owner";
  if (const auto* r = std::get_if<ClaimReader>(&c)) return "reader" + std::to_string(r->slot);
  return std::get<ClaimRefused>(c).link ? "refused-link" : "refused";
}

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
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("OMBREL_CLAIM_PROBE=" + dir.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PluginClaim.DISABLED_Probe";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, env.data()), 0);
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

TEST(PluginClaim, DISABLED_Probe) {
  const char* dir = std::getenv("OMBREL_CLAIM_PROBE");
  if (!dir) GTEST_SKIP();
  CopiesClaim claim{fs::path(dir)};
  std::cout << "claim=" << describe(claim.get()) << "\n" << std::flush;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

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
    EXPECT_EQ(describe(runners.back()->get()), i == 0 ? "owner" : "reader" + std::to_string(i - 1));
  }
  CopiesClaim tenth(dir);
  EXPECT_EQ(describe(tenth.get()), "refused");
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
  EXPECT_EQ(describe(claim.get()), "refused-link");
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
  EXPECT_EQ(describe(claim.get()), "owner-after-error");
  EXPECT_TRUE(claim.hands_over());
  EXPECT_FALSE(claim.may_tidy());
}

TEST(PluginClaim, TheAnswerIsKeptWithoutTouchingFilesAgain) {
  TempDir tmp;
  const fs::path dir = tmp / "plugins";
  CopiesClaim claim(dir);
  EXPECT_EQ(describe(claim.get()), "owner");
  fs::rename(dir, tmp / "moved");
  EXPECT_EQ(describe(claim.get()), "owner");
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace ombrel_runner::plugins
