// Bounded file-system calls: blocking work on a folder that may not answer
// (a network volume that went away, a disk waking up) runs on a plain thread
// of its own, named "ombrel-fs", and the caller gets an answer within its
// deadline whatever the file system does.
//
// - At most one worker works on a folder key at a time: a call takes the
//   turn for its keys first (`take_turn`, never waits) and waits for the
//   calls that held them before. A call whose turn does not come by its
//   deadline starts no thread; the rest of its wait moves to a background
//   task that keeps its place in line until the earlier calls end.
// - At most 64 workers are alive at once over all calls (`ALL`), hung ones
//   included; an optional second cap (`CHECKS`, 16) limits the folder checks.
// - A worker that misses the deadline is left running, detached, with its
//   turn and its slots, until the file system returns.
//
// Folder keys are `canon_key` texts; the empty key stands for a listing that
// names no folder.
//
// Folder checks (`check_one`, `check_all`) answer one byte per folder:
// 0 not an existing folder, 1 an existing folder, 2 unknown (no answer in
// time, not checked, or a network or device path from an untrusted list).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ombrel_runner::fs_bounded {

// A cap on live worker threads.
struct Slots {
  std::atomic<std::size_t> live{0};
  const std::size_t max;
  explicit constexpr Slots(std::size_t m) : max(m) {}
};
extern Slots ALL;     // 64
extern Slots CHECKS;  // 16

namespace detail {
struct DoneCore;
}
// One call's done-signal, seen from a call that waits for it.
using DoneReceiver = std::shared_ptr<detail::DoneCore>;

struct FolderTurn;

// The claim of one call on its folder keys. Dropping it removes the keys it
// still holds from the registry of busy folders and wakes the calls waiting
// for it.
class Over {
 public:
  Over() = default;
  Over(Over&&) noexcept = default;
  Over& operator=(Over&&) noexcept;
  ~Over();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  friend struct FolderTurn;
  friend FolderTurn take_turn(std::vector<std::string> keys);
  void release();
  std::vector<std::string> keys_;  // ascending, no repeats
  DoneReceiver mine_;
};

struct FolderTurn {
  // The calls that held one of the keys before, one per key, in key order.
  std::vector<DoneReceiver> waits;
  Over over;
};

// Takes the turn for the keys at once.
FolderTurn take_turn(std::vector<std::string> keys);

// Waits until every call in `waits` has ended; no deadline of its own.
boost::asio::awaitable<void> wait_turns(std::vector<DoneReceiver> waits);

enum class OutcomeKind : std::uint8_t {
  Answered,  // the work's own result
  Late,      // the worker did not answer by the deadline and goes on running
  NotYet,    // an earlier call on a key had not ended by the deadline
  TooMany,   // no slot was free; nothing was started
  Lost,      // no thread could be started, or the work ended without a result
};

// The bounded call with the work's result left to the work itself.
boost::asio::awaitable<OutcomeKind> run_erased(FolderTurn turn, std::chrono::steady_clock::duration limit,
                                               Slots* extra, std::function<void()> work);

template <class R>
struct Outcome {
  OutcomeKind kind = OutcomeKind::Lost;
  std::optional<R> value;  // Answered only
};

// Runs `work()` on a new worker thread for this turn, within `limit` counted
// from the call. `work` must be copyable; it runs on the worker thread.
template <class R, class F>
boost::asio::awaitable<Outcome<R>> run(FolderTurn turn, std::chrono::steady_clock::duration limit, Slots* extra,
                                       F work) {
  auto result = std::make_shared<std::optional<R>>();
  std::function<void()> job = [result, work = std::move(work)]() mutable { result->emplace(work()); };
  Outcome<R> out;
  out.kind = co_await run_erased(std::move(turn), limit, extra, std::move(job));
  if (out.kind == OutcomeKind::Answered) out.value = std::move(*result);
  co_return out;
}

// Workers alive now (for tests and diagnostics).
std::size_t live_workers();

// The answers of a folder check.
inline constexpr std::uint8_t kMissing = 0;
inline constexpr std::uint8_t kFolder = 1;
inline constexpr std::uint8_t kUnknown = 2;

// Whether the path names an existing folder, links followed; any error is
// false. Blocks: runs on a worker.
bool is_folder(const std::string& path);

// Checks one folder within the shorter of `per_folder` and `left`. An empty
// path answers 0, and an untrusted path with a network or device prefix 2,
// both without a turn or a thread.
boost::asio::awaitable<std::uint8_t> check_one(std::string path, std::chrono::steady_clock::duration per_folder,
                                               std::chrono::steady_clock::duration left, Slots* extra,
                                               bool trusted);

// Checks the paths `chunk` at a time (0 counts as 1), all of a chunk at
// once, within `total`; stops before a chunk when the time is up or `enough`
// existing folders were found. One answer per path, in path order; a path
// not checked answers 2.
boost::asio::awaitable<std::vector<std::uint8_t>> check_all(std::chrono::steady_clock::duration per_folder,
                                                            std::chrono::steady_clock::duration total,
                                                            const std::vector<std::string>& paths,
                                                            std::size_t chunk, std::size_t enough, Slots* extra,
                                                            bool trusted);

// Tests only: a hook called on the worker thread, with the path, before the
// file-system work of a bounded call (a test blocks it to make a folder
// hang). Empty by default.
void set_before_work(std::function<void(const std::string& path)> hook);
void before_work(const std::string& path);

}  // namespace ombrel_runner::fs_bounded
