/*
 * Takes a session's age off the longest grace.
 */
#include "runner/state/shutdown_grace.hpp"

#include <limits>

namespace ombrel_runner::shutdown_grace {

std::chrono::milliseconds grace_for(std::int64_t started_ms, std::int64_t now_ms) {
  std::int64_t age = 0;
  // A difference that does not fit saturates by its sign.
  if (__builtin_sub_overflow(now_ms, started_ms, &age)) {
    age = now_ms < started_ms ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (age < 0) age = 0;
  const std::int64_t left = kLongest.count() - age;  // age >= 0: cannot overflow
  // Age 3000 leaves 9000 ms; age 11000 leaves 1000, raised to 2000.
  return left > kShortest.count() ? std::chrono::milliseconds(left) : kShortest;
}

}  // namespace ombrel_runner::shutdown_grace
