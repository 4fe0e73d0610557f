/*
 * Checks descriptor ownership, complete writes and the starting of child programs against the real
 * kernel. For a started program, the child reports what it finds in /proc through a pipe or a
 * terminal, and the parent compares that text with the setup it asked for. A pipe reaches its end
 * only once its write ends are closed, so the tests close theirs before they wait for the end.
 * Each started child is reaped with wait_child, and the last test relies on no child being left
 * over.
 */
#include "common/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace posix = ombrel_config_common::posix;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Reads until end of file, and tries again when a signal interrupts the call. Any other error also
// ends the loop and returns what has arrived so far.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The three ids as /proc/<pid>/stat writes them, and a line end as the
// terminal gives it.
std::string fmt_ids(pid_t session, dev_t tty) {
  // The session id stands in the third place too: the child leads both its session and the
  // terminal's foreground group, so both ids equal its pid.
  return std::to_string(session) + " " + std::to_string(tty) + " " + std::to_string(session) + "\r\n";
}

// Builds the null-terminated pointer array that exec expects. The pointers lead into the given
// strings, so those must outlive the result and stay unchanged; hence a reference, not a copy.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

TEST(Posix, AnFdClosesWhatItHoldsWhenItGoesOrIsReplaced) {
  auto pipe = posix::make_pipe();
  ASSERT_TRUE(pipe);
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_TRUE(is_open(r) && is_open(w));
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    posix::Fd moved = std::move(pipe->read);
    // The source must be empty after the move, or both objects would close the same number.
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), r);
  }
  EXPECT_FALSE(is_open(r));
  // Release hands the number over without closing it, so someone else has to close it; here a new
  // Fd takes it on.
  const int kept = pipe->write.release();
  EXPECT_EQ(kept, w);
  EXPECT_TRUE(is_open(w));
  posix::Fd again(kept);
  again.reset();
  EXPECT_FALSE(is_open(w));
}

TEST(Posix, WriteAllWritesEveryByteOrSaysWhy) {
  auto pipe = posix::make_pipe();
  ASSERT_TRUE(pipe);
  const std::string text(200'000, 'x');  // more than a pipe holds: the writes are partial
  std::string got;
  // The reader must run alongside the write. With nobody emptying the pipe, write_all would block
  // as soon as it is full.
  std::thread reader([&] { got = read_to_end(pipe->read.get()); });
  EXPECT_FALSE(posix::write_all(pipe->write.get(), text));
  // Without this the reader never sees the end of the pipe and join waits forever.
  pipe->write.reset();
  reader.join();
  EXPECT_EQ(got, text);
  EXPECT_EQ(posix::write_all(-1, "x"), std::errc::bad_file_descriptor);
}

TEST(Posix, StartProgramSetsUpTheChildThenExecs) {
  auto out = posix::make_pipe();
  ASSERT_TRUE(out);
  // A descriptor that is not close-on-exec: the child must not have it.
  const posix::Fd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  // What the child finds: its variable, its folder, whether its group is its
  // own, no signal ignored or blocked, standard input at its end, and
  // whether the stray descriptor is open.
  std::vector<std::string> args{
      "/bin/sh", "-c",
      "set -- $(cut -d' ' -f5 /proc/$$/stat); [ \"$1\" = $$ ] && own=own || own=shared;"
      " [ -e /proc/$$/fd/" + std::to_string(stray.get()) + " ] && stray=open || stray=closed;"
      " printf '%s|%s|%s|%s|%s|%s' \"$WORD\" \"$(pwd -P)\" $own"
      " \"$(grep -E '^Sig(Ign|Blk)' /proc/$$/status | tr -d ' \\t\\n')\" \"$(cat)\" $stray;"
      " exit 3"};
  std::vector<std::string> env{"WORD=hello"};
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  // The parent ignores and blocks a signal; the child must not inherit either.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &was), 0);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask), 0);
  // The null device makes cat in the script end at once with no output, standard output goes into
  // the pipe, and standard error stays as it is.
  const posix::ChildSetup setup{.group = posix::ChildSetup::Group::Own,
                                .stdio = {posix::ChildSetup::kNullDevice, out->write.get(), posix::ChildSetup::kKeep},
                                .cwd = "/usr/bin"};
  const auto pid = posix::start_program(argv[0], argv.data(), envp.data(), setup);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGUSR2, &was, nullptr);
  // The signal mask and handler are already restored here, because a failing ASSERT leaves the
  // test at once.
  ASSERT_TRUE(pid) << pid.error();
  out->write.reset();
  const std::string got = read_to_end(out->read.get());
  // The empty field between the last two bars is what cat read from standard input. The signal
  // lines run together because tr removes their tabs and line ends.
  EXPECT_EQ(got, "hello|/usr/bin|own|SigBlk:0000000000000000SigIgn:0000000000000000||closed");
  const auto status = posix::wait_child(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(posix::wait_child(*pid));  // reaped already
}

TEST(Posix, StartProgramLeadsANewSessionOnItsTerminal) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const posix::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
  // Its session, the terminal's number and the terminal's foreground group,
  // as /proc tells them (fields 6, 7 and 8).
  std::vector<std::string> args{"/bin/sh", "-c", "cut -d' ' -f6-8 /proc/$$/stat; read x"};
  std::vector<std::string> env;
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  const posix::ChildSetup setup{.group = posix::ChildSetup::Group::Session, .terminal = name};
  const auto pid = posix::start_program(argv[0], argv.data(), envp.data(), setup);
  ASSERT_TRUE(pid) << pid.error();
  std::string line;
  char c;
  while (!line.ends_with('\n') && ::read(master.get(), &c, 1) == 1) line.push_back(c);
  struct stat st {};
  ASSERT_EQ(::stat(name, &st), 0);
  EXPECT_EQ(line, fmt_ids(*pid, st.st_rdev));
  EXPECT_TRUE(posix::write_all(master.get(), "\n") == std::error_code());
  const auto status = posix::wait_child(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Posix, StartProgramReportsWhatFailedInTheChild) {
  const posix::Fd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Duplicating to 500 or above and then closing gives a number that is not open. New descriptors
  // take the lowest free number, so it is unlikely to be used again.
  const int bad_fd = ::fcntl(closed.get(), F_DUPFD_CLOEXEC, 500);
  ::close(bad_fd);
  struct Case {
    const char* name;
    const char* file;
    posix::ChildSetup setup;
    int error;
  } cases[] = {
      {"no such program", "/nonexistent/program", {}, ENOENT},
      {"no such folder", "/bin/true", {.cwd = "/nonexistent/folder"}, ENOENT},
      {"a descriptor that is not open", "/bin/true", {.stdio = {posix::ChildSetup::kKeep, bad_fd, posix::ChildSetup::kKeep}}, EBADF},
      {"not a program", "/etc/passwd", {}, EACCES},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.file};
    std::vector<std::string> env;
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const auto pid = posix::start_program(c.file, argv.data(), envp.data(), c.setup);
    ASSERT_FALSE(pid) << c.name;
    EXPECT_EQ(pid.error(), c.error) << c.name;
  }
  // Every failed child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
