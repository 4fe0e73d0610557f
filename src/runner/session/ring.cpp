/*
 * Numbers chunks without gaps and evicts only from the front, so a replay can turn a sequence
 * number straight into a deque index.
 */
#include "runner/session/ring.hpp"

namespace ombrel_runner::ring {

std::uint64_t RingBuffer::push(Chunk chunk) {
  const std::uint64_t seq = next_++;
  total_ += chunk.size();
  entries_.emplace_back(seq, std::move(chunk));
  while (total_ > budget_ && entries_.size() >= 2) {
    total_ -= entries_.front().second.size();
    entries_.pop_front();
  }
  return seq;
}

std::vector<std::pair<std::uint64_t, Chunk>> RingBuffer::replay_since(std::uint64_t since) const {
  std::vector<std::pair<std::uint64_t, Chunk>> out;
  if (entries_.empty() || since >= next_) return out;
  const std::uint64_t first = entries_.front().first;
  // With 5 to 9 held, a since of 7 starts at index 2; one below 5 gets all that is left.
  std::size_t start = since <= first ? 0 : static_cast<std::size_t>(since - first);
  out.reserve(entries_.size() - start);
  for (std::size_t i = start; i < entries_.size(); ++i) out.push_back(entries_[i]);
  return out;
}

}  // namespace ombrel_runner::ring
