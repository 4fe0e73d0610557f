#include "common/posix.hpp"
#include "common/posix_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace ombrel_config_common::posix {

namespace {

// The descriptor the report pipe's write end has in the child while it execs.
constexpr int kReportFd = 3;

// In the child: every signal back to its default action and none blocked
// (the parent ignores or blocks some).
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);  // fails harmlessly for the reserved real-time signals
  }
}

// In the child: closes every descriptor from `first` up.
void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  // Kernels before 5.9: close one by one.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

// In the child: writes errno to the report pipe and exits with 127.
[[noreturn]] void fail(int report_fd) {
  const int err = errno;
  ssize_t r;
  do {
    r = ::write(report_fd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

// In the parent: reads the report pipe to its end. 0 when exec worked (the
// pipe closed on exec), else the child's errno.
int read_report(int report_fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t r = ::read(report_fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got == sizeof err ? (err ? err : EIO) : 0;
}

}  // namespace

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<Pipe, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return std::nullopt;
  return status;
}

std::expected<pid_t, int> start_program(const char* file, char* const argv[], char* const envp[],
                                        ChildSteps steps) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rfd = report->write.get();
    if (!steps.run(steps.context)) fail(rfd);
    reset_signals();
    if (rfd != kReportFd && ::dup3(rfd, kReportFd, O_CLOEXEC) < 0) fail(rfd);
    close_from(kReportFd + 1);
    ::execve(file, argv, envp);
    fail(kReportFd);
  }
  const int fork_errno = errno;
  report->write.reset();
  if (pid < 0) return std::unexpected(fork_errno);
  if (const int err = read_report(report->read.get()); err != 0) {
    wait_child(pid);
    return std::unexpected(err);
  }
  return pid;
}

Fd open_folder_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

namespace {

// The names in the open folder `folder`, "." and ".." left out, each with
// whether it is a folder (its own type, links not followed). Read through
// a copy of the descriptor, which the listing closes.
std::vector<std::pair<std::string, bool>> folder_entries(int folder) {
  std::vector<std::pair<std::string, bool>> out;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return out;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    bool is_folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(n), is_folder);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

bool remove_all_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  // Not removable as a file: a folder (EISDIR, or EPERM where unlink of a
  // folder says so), emptied through its own descriptor first.
  if (const Fd folder = open_folder_at(parent, name)) {
    for (const auto& [entry, is_folder] : folder_entries(folder.get())) {
      if (is_folder) {
        remove_all_at(folder.get(), entry.c_str());
      } else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno == EISDIR) {
        remove_all_at(folder.get(), entry.c_str());  // became a folder meanwhile
      }
    }
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace ombrel_config_common::posix
