/*
 * Runs the bus's periodic work as one coroutine that sleeps until a deadline or a change notice
 * and then awaits a single pass, so two passes cannot run at once. A pass first reconciles and
 * flushes, then takes lapsed messages, lapsed questions and expired mailboxes out of the registry,
 * commits, and only then tells the senders.
 */
#include "runner/bus/tick.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/serialized.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/expiry.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Timer errors come back as values with this token, so an aborted wait does not throw out of the
// loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kLeftTheBus = 7;
using Kind = ombrel_config_common::async::BroadcastResult<session::Change>::Kind;

void closed_warning() {
  log::warn(kLogTarget, "bus: the change channel closed, passes go on by the timer alone");
}

}  // namespace

asio::awaitable<void> tick_loop(session::ChangeReceiver changes, std::chrono::milliseconds period,
                                std::chrono::milliseconds debounce, std::function<asio::awaitable<void>()> pass) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  asio::steady_timer settle(ex);
  auto next = std::chrono::steady_clock::now();  // the first pass at once
  bool open = true;
  for (;;) {
    tick.expires_at(next);
    bool notice = false;
    if (open) {
      auto woke = co_await ombrel_config_common::async::serialized(tick.async_wait(kTuple) || changes.receive());
      if (woke.index() == 1) {
        if (std::get<1>(woke).kind == Kind::closed) {
          open = false;
          closed_warning();
          // No pass runs for the closing itself: `next` is unchanged, so the loop goes back to
          // waiting for the same deadline.
          continue;
        }
        notice = true;  // a lag report counts as a notice
      }
    } else {
      co_await tick.async_wait(kTuple);
    }
    if (notice) {
      // The delay counts from the first notice and later ones do not extend it, so a steady stream
      // of changes cannot hold the pass off.
      settle.expires_after(debounce);
      co_await settle.async_wait(kTuple);
      // Notices that came in during the delay are used up here, since the coming pass covers them;
      // otherwise each could start another.
      while (auto more = changes.try_receive()) {
        if (more->kind == Kind::closed) {
          open = false;
          closed_warning();
          break;
        }
      }
    } else {
      // Set before the pass and only on a timer wake. With a 10 s period, a 3 s pass leaves 7 s of
      // waiting, and a 12 s pass is followed by one pass at once, not several. A notice at 4 s
      // leaves the 10 s deadline in place.
      next = std::chrono::steady_clock::now() + period;
    }
    try {
      co_await pass();
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "bus: a pass failed", {{"error", e.what()}});
    }
  }
}

asio::awaitable<void> Bus::tick(std::shared_ptr<Bus> bus, session::ChangeReceiver changes) {
  const auto period = bus->tick_period_;
  const auto debounce = bus->timings_.debounce;
  // The lambda's shared pointer keeps the bus alive while a pass is suspended.
  co_await tick_loop(std::move(changes), period, debounce, [bus]() { return bus->pass(); });
}

asio::awaitable<void> Bus::pass() {
  const LiveFacts facts = co_await reconcile();
  co_await flush(facts);
  // Read after the awaits above, so the three expiry steps share one time that is not stale.
  const std::uint64_t now = this->now();
  const auto linked = linked_mailboxes();
  // A question about a message lapses with the queued messages: its sender
  // gets the not-delivered receipt that the user did not let it through, the
  // same one a link's flush sends when it finds it first. Only the other
  // questions are left for the "not approved" notice.
  std::vector<model::Undelivered> expired;
  {
    auto r = registry();
    expired = model::expire_messages(*r, now, linked);
  }
  std::vector<model::Ask> lapsed;
  {
    auto r = registry();
    lapsed = model::expire_asks(*r, now);
  }
  std::vector<model::Removal> removed;
  {
    auto r = registry();
    removed = model::sweep(*r, now);
  }
  for (const auto& gone : removed) {
    log::info(kLogTarget, "bus: offline mailbox expired",
              {{"mailbox", gone.mailbox.id}, {"undelivered", gone.undelivered.size()}});
  }
  commit();
  for (const auto& e : expired) tell_undelivered(e);
  for (const auto& gone : removed)
    for (const auto& q : gone.undelivered) tell_undelivered(q.from, q.id, gone.mailbox.id, q.chain, kLeftTheBus);
  for (const auto& ask : lapsed) tell_ask(ask, false, kAskLapsed);
  flush_denied();
}

}  // namespace ombrel_runner::bus
