// A parked asynchronous operation, shared by the primitives in async/.
//
// Every primitive keeps its state under its own mutex. An operation that can
// finish at once (an item is queued, the lock is free) posts its handler with
// the result. Otherwise it parks a Waiter in the primitive's wait list under
// the same mutex, so a notifier that runs after the check always finds it: no
// wake-up is lost. The notifier unlinks the waiter and marks it done under the
// mutex, then completes it after unlocking; completion posts the handler to
// its own executor, so no user code ever runs under a primitive's lock.
//
// Cancellation: when the handler has a cancellation slot (a coroutine inside
// `a || b`, a parallel group, …), a parked waiter can be cancelled; it is
// unlinked and completes with operation_aborted, having taken nothing. A
// waiter already done ignores cancellation: its result is on its way.
//
// While parked, a waiter holds outstanding work on its handler's executor, as
// Asio's own operations do, so io_context::run() does not return under it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace ombrel_config_common::async {

namespace asio = boost::asio;

namespace detail {

using boost::system::error_code;

}  // namespace detail

// How a woken waiter's handler is handed to its executor.
enum class Wake : std::uint8_t {
  // Posted: any thread of the executor may run it, most often another one,
  // woken for it.
  post,
  // Deferred, as a continuation of the waking handler: a thread that runs
  // the executor's context runs it itself once its current handler has
  // returned (when the strand is free), with no other thread woken; from
  // any other thread, the same as `post`. For a waiter whose work follows
  // straight from what woke it.
  defer,
};

namespace detail {

template <class R>
class Waiter {
 public:
  // Guarded by the owning primitive's mutex.
  bool parked = true;

  virtual ~Waiter() = default;
  // Hands the handler its result (posted or deferred). Called once, after
  // `parked` was cleared under the owner's mutex, and outside that mutex.
  virtual void complete(error_code ec, R result, Wake wake = Wake::post) = 0;
};

template <class R, class Handler>
class HandlerWaiter final : public Waiter<R> {
 public:
  explicit HandlerWaiter(Handler&& handler)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(error_code ec, R result, Wake wake) override {
    // Once posted, the handler may run on another thread and drop the last
    // reference to this waiter: post from locals and touch nothing after.
    // The work goes along with the handler and is let go where the handler
    // runs: the waking thread may be a plain one (a worker handing over its
    // answer), and once the handler has run its caller may have ended and
    // destroyed the context, so a release there after the post would touch
    // a context that is gone, or count down the work of a context that was
    // stopped and restarted in between, stopping it again.
    const auto ex = work_.get_executor();
    auto go_on = [handler = std::move(handler_), work = std::move(work_), ec, result = std::move(result)]() mutable {
      work.reset();  // the posted handler holds the context's work now
      std::move(handler)(ec, std::move(result));
    };
    if (wake == Wake::defer) {
      asio::defer(ex, std::move(go_on));
    } else {
      asio::post(ex, std::move(go_on));
    }
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Installed in the handler's cancellation slot. `Core` has a mutex `mu` and
// `unpark(Waiter<R>&)`, which removes the waiter from its wait list.
template <class R, class Core>
struct CancelWaiter {
  std::weak_ptr<Core> core;
  std::shared_ptr<Waiter<R>> waiter;

  void operator()(asio::cancellation_type_t) {
    // The completed handler may clear its slot, destroying this object, from
    // another thread: work on local references only.
    auto c = core.lock();
    if (!c) return;
    auto w = waiter;
    {
      std::unique_lock lock(c->mu);
      if (!w->parked) return;
      w->parked = false;
      c->unpark(*w);
    }
    w->complete(asio::error::operation_aborted, R{});
  }
};

// Makes the waiter of a handler that cannot finish yet. Call under the
// owner's mutex, and put the result in the owner's wait list before
// unlocking: the cancellation handler takes the same mutex.
template <class R, class Core, class Handler>
std::shared_ptr<Waiter<R>> park(Handler&& handler, const std::shared_ptr<Core>& core) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<HandlerWaiter<R, std::decay_t<Handler>>>(std::move(handler));
  if (slot.is_connected()) slot.template emplace<CancelWaiter<R, Core>>(core, waiter);
  return waiter;
}

// Completes a handler that never parked.
template <class Handler, class... Args>
void post_result(Handler&& handler, Args&&... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, asio::append(std::move(handler), std::forward<Args>(args)...));
}

// Removes one waiter from a list of shared pointers (cancellation only:
// linear, lists are short).
template <class List, class W>
void erase_waiter(List& list, const W& waiter) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& p) { return p.get() == &waiter; });
  if (it != list.end()) list.erase(it);
}

// The awaitable of an operation with one result. Once an initiation has
// parked its waiter and unlocked, the operation may complete and its
// coroutine go on in another thread before the initiation returns: the
// initiation must then touch nothing but its own parameters (pass the core
// as an argument, not as a capture, so it lives on the initiating stack).
template <class R, class Init, class... Args>
asio::awaitable<R> initiate(Init&& init, Args&&... args) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, R)>(
      std::forward<Init>(init), asio::use_awaitable, std::forward<Args>(args)...);
}

}  // namespace detail
}  // namespace ombrel_config_common::async
