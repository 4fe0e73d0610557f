/*
 * Reads the system clock in epoch milliseconds, clamping before the unsigned cast so negatives
 * cannot become huge.
 */
#include "common/time.hpp"

#include <chrono>

namespace ombrel_config_common {

std::uint64_t epoch_ms_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace ombrel_config_common
