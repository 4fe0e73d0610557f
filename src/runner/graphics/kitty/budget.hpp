// The picture-file budget of one session: bytes the runner may still read
// from files the session's program names, refilled over time, and the
// once-a-minute notice about files left unread because of it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/uuid.hpp"
#include "runner/graphics/kitty/limits.hpp"

namespace ombrel_runner::kitty {

struct ReadBudget {
  std::uint64_t capacity = kPictureLimits.read_capacity;
  std::uint64_t refill_rate = kPictureLimits.read_refill;  // tokens per second
  std::uint64_t tokens = kPictureLimits.read_capacity;
  Instant refilled;  // refill has been counted up to here
  std::optional<Instant> last_notice;
  std::uint64_t unsaid = 0;  // files left unread since the last notice

  explicit ReadBudget(Instant start) : refilled(start) {}

  // Adds the tokens of the whole milliseconds since the last refill; the
  // fraction of a millisecond carries over.
  void refill(Instant now);
  std::uint64_t allowance() const { return tokens; }
  void spend(std::uint64_t n) { tokens = n > tokens ? 0 : tokens - n; }
  // Counts `count` more unread files; gives the number to tell when the
  // notice is due (the first time, then at most once a minute).
  std::optional<std::uint64_t> over(std::uint64_t count, Instant now);
};

}  // namespace ombrel_runner::kitty

namespace ombrel_runner::session {

// The warning about picture files left unread for the budget.
void say_over_budget(const ombrel_config_common::Uuid& session, std::uint64_t files);

}  // namespace ombrel_runner::session
