// The fixed limits of terminal pictures: how much a session may read from
// picture files, how large one kept or collected picture may grow, how many
// pictures and bytes are kept per session and in all, and how long a
// graphics command may stay unfinished.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrel_runner::kitty {

struct PictureLimits {
  std::uint64_t read_capacity = 33'554'432;   // the read budget's capacity (32 MiB)
  std::uint64_t read_refill = 4'194'304;      // budget bytes added per second
  std::uint64_t largest_sequence = 4'194'304;  // one picture's graphics sequences
  std::uint32_t session_pictures = 16;
  std::uint64_t session_bytes = 8'388'608;
  std::uint64_t total_bytes = 67'108'864;
  std::chrono::seconds stale_after{10};  // an unfinished command or transfer
  std::chrono::seconds read_time{2};     // all file reads of one output chunk

  // The largest picture file read: the most raw bytes whose base64 form,
  // with room for the command framing, still fits one sequence.
  constexpr std::uint64_t largest_file() const {
    return largest_sequence / 4 * 3 - largest_sequence / 64;
  }
};

inline constexpr PictureLimits kPictureLimits{};
static_assert(kPictureLimits.largest_file() == 3'080'192);

// The longest graphics command the filter collects before it gives up on it.
inline constexpr std::uint64_t kCommandCeiling = kPictureLimits.largest_sequence + 512;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// now - earlier, 0 when now is earlier.
inline Clock::duration since(Instant earlier, Instant now) {
  return now > earlier ? now - earlier : Clock::duration::zero();
}

}  // namespace ombrel_runner::kitty
