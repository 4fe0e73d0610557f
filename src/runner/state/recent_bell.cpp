/*
 * Counts rings and broadcasts each new generation.
 */
#include "runner/state/recent_bell.hpp"

namespace ombrel_runner::state {

void RecentBell::ring() {
  // fetch_add gives the value before the addition, so the first ring sends 1.
  const std::uint64_t next = generation.fetch_add(1) + 1;
  sender.send(next);
}

std::shared_ptr<RecentBell> new_recent_bell() {
  auto bell = std::make_shared<RecentBell>();
  bell->sender = ombrel_config_common::async::make_broadcast<std::uint64_t>(1);
  return bell;
}

}  // namespace ombrel_runner::state
