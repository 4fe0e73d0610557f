// Watching one folder for changes of its entries (inotify, not recursive).
//
// The watcher reads on a thread of its own and hands each batch of events to
// the callback on that thread: the names of the entries that were created,
// written, renamed in or out, deleted or had their attributes changed, in
// the order the kernel reported them (a name may come more than once), and
// also every write to an entry when the watch is asked for writes (a file
// kept open and appended to is never closed). Events without a name (about
// the folder itself) are left out. A queue overflow, which lost events, is
// reported as an empty list of names. Dropping the watcher stops the thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace ombrel_platform {

class DirWatch {
 public:
  using Callback = std::function<void(const std::vector<std::string>& names)>;
  enum class Events { entries, entries_and_writes };

  static std::expected<std::unique_ptr<DirWatch>, ombrel_config_common::Error> start(
      const std::filesystem::path& folder, Callback callback, Events events = Events::entries);

  // Watches one more folder with the same thread and callback (its entries'
  // names come without their folder).
  std::expected<void, ombrel_config_common::Error> add(const std::filesystem::path& folder);

  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

 private:
  DirWatch(int inotify_fd, int stop_fd, std::uint32_t mask, Callback callback);
  void run();

  int inotify_fd_;
  std::uint32_t mask_;
  int stop_fd_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace ombrel_platform
