// A session's recent published output with sequence numbers, so a view that
// comes back after a short absence is sent the pieces it missed.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "runner/pty/chunk.hpp"

namespace ombrel_runner::ring {

inline constexpr std::uint64_t kRingBudget = 262144;

class RingBuffer {
 public:
  explicit RingBuffer(std::uint64_t budget = kRingBudget) : budget_(budget) {}

  // Numbers the chunk (from 1), keeps it, and evicts the oldest chunks while
  // the total exceeds the budget and more than one is held.
  std::uint64_t push(Chunk chunk);
  // Every held entry numbered `since` or later, chunks shared.
  std::vector<std::pair<std::uint64_t, Chunk>> replay_since(std::uint64_t since) const;
  // The number the next chunk will get (below 2: nothing was published).
  std::uint64_t next_seq() const { return next_; }
  // The oldest held number, or next_seq() when nothing is held.
  std::uint64_t base_seq() const { return entries_.empty() ? next_ : entries_.front().first; }
  std::uint64_t total() const { return total_; }
  std::size_t count() const { return entries_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, Chunk>> entries_;
  std::uint64_t budget_;
  std::uint64_t total_ = 0;
  std::uint64_t next_ = 1;
};

}  // namespace ombrel_runner::ring
