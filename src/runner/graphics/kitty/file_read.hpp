// Reading the picture files that graphics commands name (t=f a file, t=t a
// temporary file), so their bytes can go on to the views as direct data.
//
// A file is read only when, with every symbolic link on its path replaced,
// it is a regular file before and after it is opened, and it lies outside the
// state root, the raw-dump folder, /proc, /sys and /dev (except /dev/shm, a
// temporary folder). Reads run on a blocking pool, at most two at a time in
// the whole process, each bounded by a deadline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/serialized.hpp"
#include "runner/graphics/kitty/filter.hpp"

namespace ombrel_runner::kitty {

struct ReadOutcome {
  bool read = false;
  std::string bytes;               // empty for a query
  std::optional<SourceNote> note;  // set when a whole file (t=f) was read
  bool over_budget = false;        // not read: larger than the allowance
};

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The path with every symbolic link along it replaced by its target ("." and
// ".." stay); none when a component cannot be looked at or more than 31
// replacements are needed.
std::optional<std::string> resolve_links(std::string_view path);

// The regular file at the path, opened for reading without blocking and
// without becoming a controlling terminal; none for anything else, or when
// the file changed kind between the checks.
std::optional<OpenFile> open_regular(const std::string& path);

// Whether a resolved path (no links along it) lies where picture reads may
// go: outside the state root, the raw-dump folder, /proc, /sys and /dev
// (/dev/shm excepted).
bool readable_place(const std::string& resolved);

// One read, blocking. `allowance` is the budget's tokens, or none for a query
// that only checks the file.
ReadOutcome read_file(const std::string& path, char letter, std::uint64_t offset, std::optional<std::uint64_t> size,
                      std::uint64_t max, std::optional<std::uint64_t> allowance);

// The process-wide limit of two picture-file reads and checks at a time.
ombrel_config_common::async::Semaphore& reads();

// The blocking pool picture reads, checks and the opener run on. Never
// destroyed, so a read stuck on a slow file system never holds up the exit.
ombrel_config_common::async::BlockingPool& picture_pool();

// Runs a job on the picture pool and waits for its result until the
// deadline; none on time-out or when the job threw. A job still running at
// the deadline goes on and its result is dropped.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_until(F job, Instant deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<F&>;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  std::optional<R> out;
  try {
    auto work = picture_pool().run(std::move(job));
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto result = co_await ombrel_config_common::async::serialized(std::move(work) || std::move(expiry));
    if (result.index() == 0) out.emplace(std::get<0>(std::move(result)));
  } catch (const std::exception&) {
  }
  co_return out;
}

// read_file on the picture pool under a READS permit, waiting at most until
// the deadline; a read still running then goes on and its outcome is dropped.
boost::asio::awaitable<ReadOutcome> read_picture_file(const FileRead& request, std::optional<std::uint64_t> allowance,
                                                      std::uint64_t max, Instant deadline);

}  // namespace ombrel_runner::kitty
