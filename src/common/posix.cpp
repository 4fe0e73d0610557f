#include "common/posix.hpp"
#include "common/posix_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace ombrel_config_common::posix {

namespace {

// posix_spawn's file actions and attributes, destroyed with their owner.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// glibc's sigfillset leaves out the signals it keeps for itself (between
// 32 and SIGRTMIN), and its posix_spawn ignores those in the child unless
// they are in the default set, so the program would start with them ignored
// (exec keeps an ignored signal ignored). They are added bit by bit, as
// sigaddset refuses them.
void add_reserved_signals(sigset_t& set) {
  constexpr int kBits = 8 * sizeof set.__val[0];
  for (int sig = 32; sig < SIGRTMIN; ++sig) set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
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
      if (errno == EAGAIN) {
        // A descriptor that does not block: wait until it takes more.
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) return last_os_error();
        continue;
      }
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
                                        const ChildSetup& setup) {
  // The child's standard descriptors are put in place one after the other,
  // so one that comes from a descriptor below 3 could be overwritten by an
  // earlier move: such a one is copied above 2 first.
  int from[3];
  Fd lifted[3];
  for (int i = 0; i < 3; ++i) {
    from[i] = setup.stdio[i];
    if (setup.terminal == nullptr && from[i] >= 0 && from[i] < 3 && from[i] != i) {
      lifted[i].reset(::fcntl(from[i], F_DUPFD_CLOEXEC, 3));
      if (!lifted[i]) return std::unexpected(errno);
      from[i] = lifted[i].get();
    }
  }

  SpawnPlan plan;
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (setup.terminal != nullptr) {
    // Opened without O_NOCTTY by the leader of a new session, a terminal
    // that is no session's yet becomes its controlling terminal.
    step(::posix_spawn_file_actions_addopen(&plan.actions, 0, setup.terminal, O_RDWR, 0));
    step(::posix_spawn_file_actions_adddup2(&plan.actions, 0, 1));
    step(::posix_spawn_file_actions_adddup2(&plan.actions, 0, 2));
  } else {
    for (int i = 0; i < 3; ++i) {
      if (from[i] == ChildSetup::kNullDevice)
        step(::posix_spawn_file_actions_addopen(&plan.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
      else if (from[i] >= 0)
        step(::posix_spawn_file_actions_adddup2(&plan.actions, from[i], i));  // the same number: made inheritable
    }
  }
  if (setup.cwd != nullptr) step(::posix_spawn_file_actions_addchdir_np(&plan.actions, setup.cwd));
  step(::posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3));

  // Every signal back to its default action and none blocked (this process
  // ignores or blocks some).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.group == ChildSetup::Group::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(::posix_spawnattr_setpgroup(&plan.attr, 0));
  } else if (setup.group == ChildSetup::Group::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  add_reserved_signals(all);
  step(::posix_spawnattr_setflags(&plan.attr, flags));
  step(::posix_spawnattr_setsigmask(&plan.attr, &none));
  step(::posix_spawnattr_setsigdefault(&plan.attr, &all));
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = -1;
  // posix_spawn reports a failed step or exec and reaps that child itself.
  if (const int err = ::posix_spawn(&pid, file, &plan.actions, &plan.attr, argv, envp); err != 0)
    return std::unexpected(err);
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
