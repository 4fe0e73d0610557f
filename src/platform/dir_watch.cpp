/*
 * Turns inotify events of one or more folders into batches of entry names, passed to a callback on
 * a thread of the watcher's own. The factory opens the inotify and event descriptors before it
 * starts the thread, whose loop waits on both. The destructor signals the event descriptor, joins
 * the thread and only then closes both, so the watcher must not be destroyed from inside its
 * callback.
 */
#include "platform/dir_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel_platform {

using ombrel_config_common::Error;
using ombrel_config_common::last_os_error;

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
}

std::expected<std::unique_ptr<DirWatch>, Error> DirWatch::start(const std::filesystem::path& folder,
                                                                Callback callback, Events events) {
  const std::uint32_t mask = kMask | (events == Events::entries_and_writes ? IN_MODIFY : 0);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_os(last_os_error()));
  if (::inotify_add_watch(fd, folder.c_str(), mask | IN_ONLYDIR) < 0) {
    const auto error = last_os_error();
    ::close(fd);
    return std::unexpected(Error{folder.native() + ": " + error.message(), error});
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const auto error = last_os_error();
    ::close(fd);
    return std::unexpected(Error::from_os(error));
  }
  std::unique_ptr<DirWatch> watch(new DirWatch(fd, stop, mask, std::move(callback)));
  // The thread keeps a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved; the destructor joins before the members go.
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

std::expected<void, Error> DirWatch::add(const std::filesystem::path& folder) {
  if (::inotify_add_watch(inotify_fd_, folder.c_str(), mask_ | IN_ONLYDIR) < 0) {
    const auto error = last_os_error();
    return std::unexpected(Error{folder.native() + ": " + error.message(), error});
  }
  return {};
}

DirWatch::DirWatch(int inotify_fd, int stop_fd, std::uint32_t mask, Callback callback)
    : inotify_fd_(inotify_fd), mask_(mask), stop_fd_(stop_fd), callback_(std::move(callback)) {}

DirWatch::~DirWatch() {
  const std::uint64_t one = 1;
  // Nothing reads this counter back, so the descriptor stays readable and the loop sees the stop
  // even when it is busy in the callback now.
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void DirWatch::run() {
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<std::string> names;
  while (true) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) continue;
    names.clear();
    bool overflow = false;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      // An event is a 16-byte header and `len` name bytes padded with NULs: "a.txt" with a len of
      // 16 is cut to 5 bytes by strnlen, and the next event starts 32 bytes on.
      std::memcpy(&ev, buf + off, sizeof ev);
      if (ev.mask & IN_Q_OVERFLOW) overflow = true;
      if (ev.len > 0) names.emplace_back(buf + off + sizeof ev, ::strnlen(buf + off + sizeof ev, ev.len));
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
    // An overflowed queue lost events: reported with no names, so that the
    // receiver looks at everything again.
    if (names.empty() && !overflow) continue;
    callback_(names);
  }
}

}  // namespace ombrel_platform
