// The recent-sessions bell the runner keeps for every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/mutex.hpp"
#include "proto/session_record.hpp"

namespace ombrel_runner::state {

// The recent-sessions bell: rung (generation + 1, sent on a one-slot
// broadcast) whenever the agents' own session records change. One list is
// built per generation for the whole runner and kept in the cache.
struct RecentBell {
  ombrel_config_common::async::BroadcastSender<std::uint64_t> sender;
  std::atomic<std::uint64_t> generation{0};
  ombrel_config_common::async::AsyncMutex cache_mutex;
  std::uint64_t cache_generation = 0;
  std::shared_ptr<const std::vector<ombrel_proto::RecentSession>> cache;

  void ring();
};
std::shared_ptr<RecentBell> new_recent_bell();

}  // namespace ombrel_runner::state
