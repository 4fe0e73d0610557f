/*
 * Runs blocking file system work on threads of its own, so that a hung call costs its caller a
 * deadline and not the event loop. take_turn puts a claim on the call's folder keys and hands back
 * the earlier claims to wait for; run_erased waits for them, takes slots, and moves claim and
 * slots into a detached worker. They come back when the work really ends, not when the caller
 * gives up, so a stuck folder stays claimed. check_one and check_all use this to ask whether paths
 * are folders.
 */
#include "runner/fs_bounded.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "claude_state/path.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/serialized.hpp"
#include "runner/browse/path_tests.hpp"

namespace ombrel_runner::fs_bounded {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using namespace boost::asio::experimental::awaitable_operators;

// Each worker holds one of these slots until its work ends, so with 64 stuck workers the next call
// gets TooMany instead of a new thread.
Slots ALL(64);
Slots CHECKS(16);

namespace detail {

// Raised once, when its call's claim is dropped; waiters are the senders of
// one-shots whose dropping wakes them.
struct DoneCore {
  std::mutex mu;
  bool raised = false;
  std::vector<async::OneshotSender<bool>> waiters;

  void raise() {
    // Declared outside the lock's block, so the senders are dropped, and the waiters woken, after
    // mu is released.
    std::vector<async::OneshotSender<bool>> woken;
    {
      std::lock_guard lock(mu);
      raised = true;
      woken.swap(waiters);
    }
  }
};

}  // namespace detail

namespace {

// The latest claim on each busy folder key.
struct Turns {
  std::mutex mu;
  std::map<std::string, DoneReceiver, std::less<>> by_key;
};

Turns& turns() {
  // Never freed: a detached worker may still release a claim while the process exits, and must
  // find the mutex alive.
  static Turns* t = new Turns;
  return *t;
}

asio::awaitable<void> wait_one(DoneReceiver done) {
  auto [tx, rx] = async::make_oneshot<bool>();
  {
    // Looking at raised and joining waiters happen under one lock; otherwise a raise in between
    // would miss this waiter and leave it asleep.
    std::lock_guard lock(done->mu);
    if (done->raised) co_return;
    done->waiters.push_back(std::move(tx));
  }
  co_await rx.receive();
}

// One slot of a cap, given back when dropped.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      slots_ = std::exchange(o.slots_, nullptr);
    }
    return *this;
  }
  ~Slot() { reset(); }
  static std::optional<Slot> take(Slots& s) {
    if (s.live.fetch_add(1, std::memory_order_acq_rel) >= s.max) {
      s.live.fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    Slot slot;
    slot.slots_ = &s;
    return slot;
  }
  void reset() {
    if (slots_) std::exchange(slots_, nullptr)->live.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  Slots* slots_ = nullptr;
};

// Owns the rest of a wait that missed its deadline, and the claim.
asio::awaitable<void> release_later(std::vector<DoneReceiver> waits, Over over) {
  // The claim must outlive this wait. Say A works, B gave up waiting for A, and C waits for B's
  // claim alone: dropping B's claim at once would let C run beside A.
  co_await wait_turns(std::move(waits));
  (void)over;
}

// What the worker thread owns.
struct WorkerPack {
  std::function<void()> work;
  Over over;
  Slot all;
  Slot extra;
  async::OneshotSender<bool> answer;
};

void worker(WorkerPack pack) {
  ::pthread_setname_np(::pthread_self(), "ombrel-fs");
  bool done = false;
  try {
    pack.work();
    done = true;
  } catch (...) {
  }
  if (done) {
    pack.answer.send(true);
  } else {
    // Replacing the sender drops the real one unsent; the receiver then gets no value and
    // run_erased gives Lost.
    pack.answer = {};
  }
  pack.over = Over();
  pack.all.reset();
  pack.extra.reset();
}

}  // namespace

Over& Over::operator=(Over&& other) noexcept {
  if (this != &other) {
    release();
    keys_ = std::move(other.keys_);
    mine_ = std::move(other.mine_);
  }
  return *this;
}

Over::~Over() { release(); }

void Over::release() {
  if (!mine_) return;
  {
    auto& t = turns();
    std::lock_guard lock(t.mu);
    for (const auto& k : keys_) {
      auto it = t.by_key.find(k);
      // A later call may have replaced this claim on the key. Erasing that newer entry would let a
      // third call find the key free and run beside the second.
      if (it != t.by_key.end() && it->second == mine_) t.by_key.erase(it);
    }
  }
  keys_.clear();
  std::exchange(mine_, nullptr)->raise();
}

FolderTurn take_turn(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // With a key listed twice the call would meet its own claim in the map and wait for itself until
  // the deadline.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  FolderTurn turn;
  turn.over.mine_ = std::make_shared<detail::DoneCore>();
  auto& t = turns();
  {
    // The keys are claimed under one lock, so two calls that share several keys stand in the same
    // order on each and cannot wait for each other.
    std::lock_guard lock(t.mu);
    for (const auto& k : keys) {
      auto [it, fresh] = t.by_key.try_emplace(k, turn.over.mine_);
      if (!fresh) turn.waits.push_back(std::exchange(it->second, turn.over.mine_));
    }
  }
  turn.over.keys_ = std::move(keys);
  return turn;
}

asio::awaitable<void> wait_turns(std::vector<DoneReceiver> waits) {
  for (auto& w : waits) co_await wait_one(w);
}

asio::awaitable<OutcomeKind> run_erased(FolderTurn turn, std::chrono::steady_clock::duration limit, Slots* extra,
                                        std::function<void()> work) {
  // One deadline for the queue and the work together: with a limit of 5 s and 3 s spent waiting,
  // the work has 2 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  if (!turn.waits.empty()) {
    timer.expires_at(deadline);
    auto waiting = wait_turns(turn.waits);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await ombrel_config_common::async::serialized(std::move(waiting) || std::move(expiry));
    if (first.index() == 1) {
      auto rest = release_later(std::move(turn.waits), std::move(turn.over));
      asio::co_spawn(executor, std::move(rest), asio::detached);
      co_return OutcomeKind::NotYet;
    }
  }

  // Slots are taken after the turn has come, so a queued call uses none. On TooMany the claim is
  // dropped with turn, which lets the next call on.
  auto all = Slot::take(ALL);
  if (!all) co_return OutcomeKind::TooMany;
  std::optional<Slot> more;
  if (extra) {
    more = Slot::take(*extra);
    if (!more) co_return OutcomeKind::TooMany;
  }

  auto [tx, rx] = async::make_oneshot<bool>();
  WorkerPack pack{std::move(work), std::move(turn.over), std::move(*all), more ? std::move(*more) : Slot(),
                  std::move(tx)};
  try {
    std::thread(worker, std::move(pack)).detach();
  } catch (const std::system_error&) {
    // The pack is destroyed with the failed thread, giving back the claim and the slots.
    co_return OutcomeKind::Lost;
  }

  timer.expires_at(deadline);
  auto answer = rx.receive();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto got = co_await ombrel_config_common::async::serialized(std::move(answer) || std::move(expiry));
  if (got.index() == 1) co_return OutcomeKind::Late;
  co_return std::get<0>(got).has_value() ? OutcomeKind::Answered : OutcomeKind::Lost;
}

std::size_t live_workers() { return ALL.live.load(); }

namespace {

std::mutex hook_mutex;
std::function<void(const std::string&)>& hook_slot() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

}  // namespace

void set_before_work(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void before_work(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  // Called from a copy and without the lock, so a hook may block, or set another hook, without a
  // deadlock.
  if (hook) hook(path);
}

bool is_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts; any failure, a denied one too,
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

asio::awaitable<std::uint8_t> check_one(std::string path, std::chrono::steady_clock::duration per_folder,
                                        std::chrono::steady_clock::duration left, Slots* extra, bool trusted) {
  if (path.empty()) co_return kMissing;
  if (!trusted && browse::has_dangerous_prefix(path)) co_return kUnknown;
  auto turn = take_turn({ombrel_claude_state::canon_key(path)});
  const auto limit = std::min(per_folder, left);
  auto work = [path = std::move(path)] {
    before_work(path);
    return is_folder(path);
  };
  auto outcome = co_await run<bool>(std::move(turn), limit, extra, std::move(work));
  // Without an answer nothing is known about the path, so this is kUnknown and not kMissing.
  if (outcome.kind != OutcomeKind::Answered) co_return kUnknown;
  co_return *outcome.value ? kFolder : kMissing;
}

namespace {

// Checks `batch` at once, every folder on a task of its own.
asio::awaitable<std::vector<std::uint8_t>> check_batch(std::span<const std::string> batch,
                                                       std::chrono::steady_clock::duration per_folder,
                                                       std::chrono::steady_clock::duration left, Slots* extra,
                                                       bool trusted) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, check_one({}, {}, {}, nullptr, false), asio::deferred));
  std::vector<Op> ops;
  for (const auto& path : batch)
    ops.push_back(asio::co_spawn(executor, check_one(path, per_folder, left, extra, trusted), asio::deferred));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<std::uint8_t> answers;
  answers.reserve(results.size());
  // results follows the order of batch, while order holds the sequence of completion; a check that
  // threw counts as kUnknown.
  for (std::size_t i = 0; i < results.size(); ++i) answers.push_back(errors[i] ? kUnknown : results[i]);
  co_return answers;
}

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> check_all(std::chrono::steady_clock::duration per_folder,
                                                     std::chrono::steady_clock::duration total,
                                                     const std::vector<std::string>& paths, std::size_t chunk,
                                                     std::size_t enough, Slots* extra, bool trusted) {
  using Clock = std::chrono::steady_clock;
  // A chunk of 0 would make empty batches and add no answer until the total ran out.
  if (chunk == 0) chunk = 1;
  const auto deadline = Clock::now() + total;
  std::vector<std::uint8_t> answers;
  answers.reserve(paths.size());
  std::size_t found = 0;
  while (answers.size() < paths.size()) {
    const auto now = Clock::now();
    // Looked at between batches, so found may end above enough; with enough at 0 no path is
    // checked.
    if (now >= deadline || found >= enough) break;
    const auto left = deadline - now;
    const std::size_t end = std::min(paths.size(), answers.size() + chunk);
    const std::span<const std::string> batch(paths.data() + answers.size(), end - answers.size());
    const auto got =
        co_await ombrel_config_common::async::serialized(check_batch(batch, per_folder, left, extra, trusted));
    for (const std::uint8_t a : got) {
      if (a == kFolder) ++found;
      answers.push_back(a);
    }
  }
  // Paths not reached become kUnknown, so answers[i] belongs to paths[i] whatever ended the loop.
  answers.resize(paths.size(), kUnknown);
  co_return answers;
}

}  // namespace ombrel_runner::fs_bounded
