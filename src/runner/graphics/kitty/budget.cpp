/*
 * Keeps a byte allowance on the clock values its caller passes in: refill turns elapsed time into
 * tokens, and over gathers unread files until a notice is due. say_over_budget writes the number
 * it is given to the log.
 */
#include "runner/graphics/kitty/budget.hpp"

#include <limits>

#include "runner/log.hpp"

namespace ombrel_runner::kitty {

void ReadBudget::refill(Instant now) {
  using namespace std::chrono;
  const auto elapsed = since(refilled, now);
  const auto whole_ms = duration_cast<milliseconds>(elapsed).count();
  const std::uint64_t ms = whole_ms < 0 ? 0 : static_cast<std::uint64_t>(whole_ms);
  // The product may not fit 64 bits after a long pause, so it is worked out in 128.
  const unsigned __int128 added = static_cast<unsigned __int128>(refill_rate) * ms / 1000;
  const unsigned __int128 sum = static_cast<unsigned __int128>(tokens) + added;
  tokens = sum > capacity ? capacity : static_cast<std::uint64_t>(sum);
  // Moves on only by the counted milliseconds: after 2.7 ms, 2 are paid and 0.7 waits for the next
  // refill.
  refilled += milliseconds(ms);
}

std::optional<std::uint64_t> ReadBudget::over(std::uint64_t count, Instant now) {
  // Stays at the largest value instead of wrapping to a small count.
  unsaid = count > std::numeric_limits<std::uint64_t>::max() - unsaid ? std::numeric_limits<std::uint64_t>::max()
                                                                      : unsaid + count;
  if (unsaid == 0) return std::nullopt;
  const bool due = !last_notice || (now >= *last_notice && now - *last_notice >= std::chrono::seconds(60));
  if (!due) return std::nullopt;
  last_notice = now;
  const auto told = unsaid;
  unsaid = 0;
  return told;
}

}  // namespace ombrel_runner::kitty

namespace ombrel_runner::session {

void say_over_budget(const ombrel_config_common::Uuid& session, std::uint64_t files) {
  log::warn(log::kSession,
            "picture files not read: the session named more than its budget allows (said once a minute, and at "
            "its end)",
            {{"session", session.simple()}, {"files", std::to_string(files)}});
}

}  // namespace ombrel_runner::session
