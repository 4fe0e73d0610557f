/*
 * Keeps one state, shared by copies of the table, with a list of queue senders and a count of
 * opens per runner id. A subscriber's sender stays here while its receiver goes to the caller, so
 * dropping the sender is what ends that subscriber's queue. This happens in dispatch on a refused
 * offer, in unsubscribe, and in close_runner for the current generation. A runner's list entry
 * goes with its last subscriber.
 */
#include "hub/fanout.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ombrel_hub_engine::fanout {

namespace async = ombrel_config_common::async;

namespace {

struct Subscriber {
  async::QueueSender<Frame> tx;
  std::uint64_t id = 0;
};

using SubscriberList = std::vector<Subscriber>;

}  // namespace

struct Fanout::State {
  std::optional<attention::AttentionTracker> attention;

  std::mutex subscribers_mu;
  std::map<std::string, SubscriberList, std::less<>> subscribers;

  std::mutex opens_mu;
  std::map<std::string, std::uint64_t, std::less<>> opens;

  std::atomic<std::uint64_t> next_id{0};
};

Fanout::Fanout() : state_(std::make_shared<State>()) {}

Fanout::Fanout(attention::AttentionTracker tracker) : Fanout() {
  state_->attention.emplace(std::move(tracker));
}

std::uint64_t Fanout::open_runner(std::string_view runner_id) const {
  std::lock_guard lock(state_->opens_mu);
  auto it = state_->opens.find(runner_id);
  // A new id starts at 0 and the increment below makes it 1. The entry stays after a close, so a
  // later open counts on and an old link's generation cannot match again.
  if (it == state_->opens.end()) it = state_->opens.emplace(std::string(runner_id), 0).first;
  return ++it->second;
}

bool Fanout::close_runner(std::string_view runner_id, std::uint64_t generation) const {
  {
    std::lock_guard lock(state_->opens_mu);
    auto it = state_->opens.find(runner_id);
    // After two opens the count is 2, so a late teardown of the first link passes 1, fails here
    // and leaves the second link's subscribers alone.
    if (it == state_->opens.end() || it->second != generation) return false;
  }
  SubscriberList dropped;  // its senders go after the lock is released
  {
    std::lock_guard lock(state_->subscribers_mu);
    if (auto it = state_->subscribers.find(runner_id); it != state_->subscribers.end()) {
      dropped = std::move(it->second);
      state_->subscribers.erase(it);
    }
  }
  dropped.clear();
  if (state_->attention) state_->attention->forget_runner(runner_id);
  return true;
}

Subscription Fanout::subscribe(std::string runner_id) const {
  // Relaxed order is enough because the id only has to be unique; the mutex below publishes the
  // entry.
  const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed);
  // A client session woken by the link's reader goes on on the reader's
  // thread once its step is done, not on another thread woken for it.
  auto [tx, rx] = async::make_queue<Frame>(kSubscriberSlots, async::Wake::defer);
  {
    std::lock_guard lock(state_->subscribers_mu);
    state_->subscribers[std::move(runner_id)].push_back(Subscriber{std::move(tx), id});
  }
  return Subscription{id, std::move(rx)};
}

void Fanout::unsubscribe(std::string_view runner_id, std::uint64_t subscriber_id) const {
  SubscriberList dropped;
  {
    std::lock_guard lock(state_->subscribers_mu);
    auto it = state_->subscribers.find(runner_id);
    if (it == state_->subscribers.end()) return;
    auto& list = it->second;
    // Stable, so those that stay keep the order in which dispatch offers them frames. The removed
    // senders are destroyed on return, after the lock is released.
    auto gone = std::stable_partition(list.begin(), list.end(),
                                      [&](const Subscriber& s) { return s.id != subscriber_id; });
    std::move(gone, list.end(), std::back_inserter(dropped));
    list.erase(gone, list.end());
    if (list.empty()) state_->subscribers.erase(it);
  }
}

void Fanout::dispatch(std::string_view runner_id, Bytes frame) const {
  if (state_->attention) state_->attention->observe(runner_id, frame);

  std::lock_guard lock(state_->subscribers_mu);
  auto it = state_->subscribers.find(runner_id);
  if (it == state_->subscribers.end()) return;
  auto& list = it->second;
  // Keeps, in order, those whose offer was taken; a refused subscriber's
  // sender is dropped here, which ends its queue after what it holds.
  auto kept = list.begin();
  // With A, B and C listed and B refusing, A stays, C moves into B's slot and the tail is erased,
  // leaving A and C.
  for (auto& sub : list) {
    if (sub.tx.try_send(Frame(frame.begin(), frame.end())) == async::TrySend::sent) {
      // Until the first refusal, kept points at sub itself; the test avoids moving a sender onto
      // itself, which could empty it.
      if (&*kept != &sub) *kept = std::move(sub);
      ++kept;
    } else {
      sub.tx.reset();
    }
  }
  list.erase(kept, list.end());
  if (list.empty()) state_->subscribers.erase(it);
}

std::size_t Fanout::subscriber_count(std::string_view runner_id) const {
  std::lock_guard lock(state_->subscribers_mu);
  auto it = state_->subscribers.find(runner_id);
  return it == state_->subscribers.end() ? 0 : it->second.size();
}

const std::optional<attention::AttentionTracker>& Fanout::attention() const { return state_->attention; }

}  // namespace ombrel_hub_engine::fanout
