#include "runner/pty/doorbell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"
#include "runner/pty/ring_here.hpp"

namespace ombrel_runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --- rings that run their task here ----------------------------------------------

namespace {
thread_local std::vector<std::unique_ptr<RingHere::Step>>* t_steps = nullptr;
}  // namespace

RingHere::RingHere() : previous_(t_steps) { t_steps = &steps_; }

RingHere::~RingHere() {
  t_steps = previous_;
  // The ring has returned and released the bell's lock: the woken tasks
  // may run now. A step may ring again (under a RingHere of its own).
  for (std::size_t i = 0; i < steps_.size(); ++i) steps_[i]->run();
}

std::vector<std::unique_ptr<RingHere::Step>>* RingHere::current() { return t_steps; }

namespace {

// The executor the bell's receive completes on. The channel completes a
// waiting receive while it holds its own lock, so the completion never runs
// there: under a RingHere it is held back until the ring returned, otherwise
// it goes to the task's executor as usual.
struct RingExecutor {
  asio::any_io_executor target;

  template <class F>
  struct Held final : RingHere::Step {
    explicit Held(F&& f) : function(std::move(f)) {}
    void run() override { function(); }
    F function;
  };

  template <class F>
  void execute(F&& f) const {
    if (auto* steps = RingHere::current()) {
      steps->push_back(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f)));
      return;
    }
    // Wrapped, so that the post does not send it back here through the
    // executor the completion is bound to.
    asio::post(target, [g = std::decay_t<F>(std::forward<F>(f))]() mutable { g(); });
  }
  RingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::execution::blocking.never;
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(target, asio::execution::context);
  }
  friend bool operator==(const RingExecutor& a, const RingExecutor& b) noexcept { return a.target == b.target; }
  friend bool operator!=(const RingExecutor& a, const RingExecutor& b) noexcept { return !(a == b); }
};

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One receive of a ring. The waiting task goes on through its own executor:
// at once on this thread when the executor allows it (a ring under a
// RingHere, or the task's own executor running the completion), else later.
// A ring the channel may have dropped before the receive started is found
// in `rung` once it has, and completes the receive.
asio::awaitable<void> receive_ring(Bell& bell, std::atomic<bool>& rung) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, Bell* b, std::atomic<bool>* r) {
        auto target = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(target);
        auto go_on = [h = std::move(handler), w = std::move(work)](boost::system::error_code) mutable {
          auto guard = std::move(w);
          asio::dispatch(guard.get_executor(), std::move(h));
        };
        b->async_receive(asio::bind_cancellation_slot(slot, asio::bind_executor(RingExecutor{target}, std::move(go_on))));
        if (r->exchange(false, std::memory_order_acq_rel)) b->try_send(boost::system::error_code{});
      },
      asio::use_awaitable, &bell, &rung);
}

}  // namespace

asio::awaitable<void> Doorbell::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A ring that came while nobody waited is taken at once.
  const bool rang = rung_.exchange(false, std::memory_order_acq_rel);
  if (chan_.try_receive([](boost::system::error_code) {}) || rang) co_return;
  if (!deadline) {
    co_await receive_ring(chan_, rung_);
    co_return;
  }
  if (*deadline <= std::chrono::steady_clock::now()) co_return;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await ombrel_config_common::async::serialized(receive_ring(chan_, rung_) || timer.async_wait(token));
}

}  // namespace ombrel_runner
