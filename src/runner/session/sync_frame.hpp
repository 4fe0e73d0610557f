// Synchronized-output coalescing: programs that draw in synchronized-update
// frames bracket each with ESC[?2026h and ESC[?2026l; the frame is held until
// it is complete and then passed on in one piece, with the output that
// follows it, for at most 12 ms.
//
// Differences from a plain rescan: each feed resumes its marker search where
// the previous one stopped, less 7 bytes (a marker cut by a chunk border is
// still found), so a large frame arriving in small reads costs one pass.
// Everything one feed releases goes on as one piece: a program that draws
// faster than it is read leaves many frames in one read, and passing them
// one by one would make as many small frames for every view.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runner/pty/chunk.hpp"

namespace ombrel_runner::sync_frame {

inline constexpr std::size_t kMaxPending = 524288;
inline constexpr auto kHoldFor = std::chrono::milliseconds(12);

class SyncCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  // What to pass on, in order, as one piece (often nothing).
  std::optional<Chunk> feed(std::string_view chunk);
  // The same; plain output (the common case) passes as a piece of `chunk`
  // itself, not copied.
  std::optional<Chunk> feed(const Chunk& chunk);
  // Everything still pending or held, as one piece.
  std::optional<Chunk> flush();
  // The held run, when its 12 ms are up (pending stays).
  std::optional<Chunk> take_held();

  // When held output must go on at the latest.
  std::optional<Clock::time_point> hold_deadline() const {
    if (!hold_start_) return std::nullopt;
    return *hold_start_ + kHoldFor;
  }
  bool inside() const { return inside_; }
  std::size_t pending_size() const { return pending_.size(); }
  std::size_t held_size() const { return held_.size(); }

 private:
  // Moves the held run behind what this feed releases.
  void pass_held(std::string& ready);

  std::string pending_;
  std::string held_;
  std::optional<Clock::time_point> hold_start_;
  bool inside_ = false;
  // Where the next marker search in pending may start.
  std::size_t scanned_ = 0;
};

}  // namespace ombrel_runner::sync_frame
