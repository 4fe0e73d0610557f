// How long a session's own agent is given to finish writing its
// conversation before it is ended: 12 s for a session that has only just
// started, falling with its age, never below 2 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrel_runner::shutdown_grace {

inline constexpr std::chrono::milliseconds kLongest{12'000};
inline constexpr std::chrono::milliseconds kShortest{2'000};

// The grace of a session started at `started_ms`, at `now_ms` (both wall
// clock, milliseconds since the epoch). A clock that reads earlier than the
// start counts as age 0.
std::chrono::milliseconds grace_for(std::int64_t started_ms, std::int64_t now_ms);

}  // namespace ombrel_runner::shutdown_grace
