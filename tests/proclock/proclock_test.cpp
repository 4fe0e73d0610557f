/*
 * Checks named locks kept as files in a "locks" folder under a base path: who may claim a name,
 * who sees it as taken, and when it becomes free again. Claims are made in this process or in
 * forked children, and the flock program gives an outside opinion on the same file. Children
 * report over a pipe before the parent looks, so no check depends on timing. They are then killed
 * with SIGKILL, which leaves them no chance to clean up, and reaped before the lock is looked at
 * again.
 */
#include <fcntl.h>
#include "proclock/proclock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/temp_env.hpp"

namespace fs = std::filesystem;
namespace proclock = ombrel_proclock;
using ombrel_test::TempDir;

namespace {

// False for an error as well as for a lock held elsewhere, so a false here does not mean that
// `held_elsewhere` is true.
bool claimed(const std::expected<proclock::Attempt, std::error_code>& a) {
  return a && std::holds_alternative<proclock::Claimed>(*a);
}
bool held_elsewhere(const std::expected<proclock::Attempt, std::error_code>& a) {
  return a && std::holds_alternative<proclock::HeldElsewhere>(*a);
}

// util-linux flock's verdict on the file: 0 when it could lock it at once, 1 when not.
int flock_n(const fs::path& file) {
  // The path stands in single quotes for the shell, so it must not contain one. The lock flock
  // gets lasts only while `true` runs, so asking does not keep the file locked.
  const int status = std::system(("flock -n '" + file.native() + "' true").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that claims the lock, says so on a pipe and waits to be killed.
pid_t child_holding(const fs::path& base, const char* name) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The returned value is gone when this statement ends, yet the test expects the lock to be
    // held afterwards: the claim does not hang on that value.
    const char answer = proclock::try_claim(base, name) ? 'y' : 'n';
    if (::write(fds[1], &answer, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(fds[1]);
  char answer = 0;
  // With the parent's write end closed, a child that dies before answering gives end of file here
  // instead of a read that blocks for ever.
  const bool ok = ::read(fds[0], &answer, 1) == 1 && answer == 'y';
  ::close(fds[0]);
  // The caller has to kill and reap the child it gets.
  return ok ? pid : -1;
}

}  // namespace

TEST(ProcLock, LockPathSanitisesTheName) {
  struct Case {
    std::string name;
    const char* file;
  };
  // Letters, digits, "-" and "." stay, the rest becomes "_". In "../up" the slash goes and the
  // dots stay, so the name cannot lead out of the folder. The three bytes of the snowman give one
  // "_" and the "!" another.
  const Case cases[] = {
      {"app", "app.lock"},
      {"a/b c", "a_b_c.lock"},
      {"plugin-copies-reader-3", "plugin-copies-reader-3.lock"},
      {"../up", ".._up.lock"},
      {"caf\xc3\xa9", "caf_.lock"},     // one "_" per character, not per byte
      {"\xe2\x98\x83!", "__.lock"},
      {"bad\xff", "bad_.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proclock::lock_path("/state", c.name), fs::path("/state/locks") / c.file) << c.name;
  }
}

TEST(ProcLock, AChildsLockIsSeenByFlockAndFreedWhenTheChildIsKilled) {
  TempDir t;
  const fs::path file = t / "locks/app.lock";
  const pid_t child = child_holding(t.path(), "app");
  ASSERT_GT(child, 0);

  // Four views of one lock: flock's, the probe's, and both ways of claiming. `attempt` says why it
  // got nothing; `try_claim` has just nullopt for it.
  EXPECT_EQ(flock_n(file), 1);
  EXPECT_TRUE(proclock::is_claimed(t.path(), "app"));
  EXPECT_TRUE(held_elsewhere(proclock::attempt(t.path(), "app")));
  EXPECT_EQ(proclock::try_claim(t.path(), "app"), std::nullopt);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_FALSE(proclock::is_claimed(t.path(), "app"));
  const auto mine = proclock::attempt(t.path(), "app");
  ASSERT_TRUE(claimed(mine));
  EXPECT_EQ(std::get<proclock::Claimed>(*mine).path, file.native());
  // The 1 now comes from this process's own claim, the child being gone.
  EXPECT_EQ(flock_n(file), 1);
}

TEST(ProcLock, WithinOneProcess) {
  TempDir t;
  const auto first = proclock::attempt(t.path(), "attention-master");
  ASSERT_TRUE(claimed(first));
  // "Elsewhere" includes this very process: a second attempt on a name it already holds is
  // refused, not granted again.
  EXPECT_TRUE(held_elsewhere(proclock::attempt(t.path(), "attention-master")));
  EXPECT_TRUE(proclock::is_claimed(t.path(), "attention-master"));
  EXPECT_EQ(proclock::try_claim(t.path(), "attention-master"), std::nullopt);
  // The probe leaves the lock where it was.
  EXPECT_EQ(flock_n(t / "locks/attention-master.lock"), 1);
  // Nothing is ever written into a lock file.
  EXPECT_EQ(fs::file_size(t / "locks/attention-master.lock"), 0u);
}

// Probing has no side effects: it does not even create the folder.
TEST(ProcLock, ProbeOfANameNeverClaimed) {
  TempDir t;
  EXPECT_FALSE(proclock::is_claimed(t.path(), "focus-12"));
  EXPECT_FALSE(fs::exists(t / "locks"));
}

// The file's existence means nothing, only a lock on it does. Files left by earlier processes
// therefore do not block a name.
TEST(ProcLock, AnUnlockedLeftoverFileIsClaimedAgain) {
  TempDir t;
  fs::create_directories(t / "locks");
  std::ofstream(t / "locks/plugin-copies.lock") << "";
  EXPECT_FALSE(proclock::is_claimed(t.path(), "plugin-copies"));
  EXPECT_TRUE(claimed(proclock::attempt(t.path(), "plugin-copies")));
}

TEST(ProcLock, AProgramTheHolderStartedDoesNotKeepTheLock) {
  TempDir t;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(fds[0]);
    if (!proclock::try_claim(t.path(), "app")) ::_exit(2);
    // Until the program has run exec it still holds the forked copy of the lock
    // file: wait for exec to close the write end of a close-on-exec pipe.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) ::_exit(5);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(3);
    }
    ::close(exec_seen[1]);
    char byte;
    // Ends at end of file, once both write ends are closed: the holder's own just above, the
    // program's by its exec.
    while (::read(exec_seen[0], &byte, 1) > 0) {
    }
    // The pid goes over as raw bytes. It also tells the test that the lock is taken and exec has
    // happened.
    if (::write(fds[1], &program, sizeof program) != sizeof program) ::_exit(4);
    while (true) ::pause();
  }
  ::close(fds[1]);
  pid_t program = -1;
  ASSERT_EQ(::read(fds[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  ::close(fds[0]);
  EXPECT_EQ(flock_n(t / "locks/app.lock"), 1);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. The program is the
  // holder's child, so this test cannot wait for it.
  EXPECT_EQ(::kill(program, 0), 0) << "the started program still runs";
  // 0 while the program still runs: it did not carry the lock's descriptor through exec. Had it
  // done so, flock would still answer 1 after the holder's death.
  EXPECT_EQ(flock_n(t / "locks/app.lock"), 0);
  ::kill(program, SIGKILL);
}

TEST(ProcLock, AFolderThatCannotBeMade) {
  TempDir t;
  std::ofstream(t / "locks") << "a file where the folder goes";
  const auto a = proclock::attempt(t.path(), "app");
  ASSERT_FALSE(a);
  // `attempt` passes the system's error on; the two calls below turn the same fault into nullopt
  // and false.
  EXPECT_EQ(a.error(), std::errc::not_a_directory);
  EXPECT_EQ(proclock::try_claim(t.path(), "app"), std::nullopt);
  EXPECT_FALSE(proclock::is_claimed(t.path(), "app"));
}
