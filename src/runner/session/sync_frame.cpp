/*
 * Takes output as a byte stream and moves it through two buffers: pending_ keeps bytes not yet
 * sorted into frame or plain output, held_ the last complete frame with the output after it. feed
 * releases the held run when another frame begins; until then the run waits for take_held at its
 * deadline or for flush. Bytes leave in arrival order, so the held run goes out before what is
 * pending.
 */
#include "runner/session/sync_frame.hpp"

#include <algorithm>

namespace ombrel_runner::sync_frame {

namespace {
constexpr std::string_view kBegin = "\x1b[?2026h";
constexpr std::string_view kEnd = "\x1b[?2026l";
constexpr std::size_t kMarker = 8;

// The longest tail of `s`, at most 7 bytes, that begins the begin marker.
std::size_t marker_prefix_tail(std::string_view s) {
  // Seven bytes at most, since a whole marker is found by the search itself; output ending in
  // ESC[? keeps 3.
  const std::size_t max = std::min<std::size_t>(kMarker - 1, s.size());
  for (std::size_t n = max; n > 0; --n)
    if (s.substr(s.size() - n) == kBegin.substr(0, n)) return n;
  return 0;
}
}  // namespace

void SyncCoalescer::pass_held(std::string& ready) {
  if (held_.empty()) return;
  if (ready.empty())
    ready = std::move(held_);
  else
    ready.append(held_);
  // A moved-from string has an unspecified value; the clear makes the held run surely empty.
  held_.clear();
}

std::optional<Chunk> SyncCoalescer::feed(const Chunk& chunk) {
  const std::string_view bytes = chunk.view();
  // A piece of the chunk can go on uncopied only when no earlier bytes must precede it and no
  // frame begins in it.
  if (inside_ || !pending_.empty() || !held_.empty() || bytes.find(kBegin) != std::string_view::npos)
    return feed(bytes);
  const std::size_t keep = marker_prefix_tail(bytes);
  pending_.assign(bytes.substr(bytes.size() - keep));
  if (bytes.size() == keep) return std::nullopt;
  return chunk.head(bytes.size() - keep);
}

std::optional<Chunk> SyncCoalescer::feed(std::string_view chunk) {
  std::string ready;
  auto released = [&]() -> std::optional<Chunk> {
    if (ready.empty()) return std::nullopt;
    return Chunk(std::move(ready));
  };
  // The common case: plain output, nothing held or pending.
  if (!inside_ && pending_.empty() && held_.empty() && chunk.find(kBegin) == std::string_view::npos) {
    const std::size_t keep = marker_prefix_tail(chunk);
    ready.assign(chunk.substr(0, chunk.size() - keep));
    pending_.assign(chunk.substr(chunk.size() - keep));
    return released();
  }
  pending_.append(chunk);
  while (true) {
    if (!inside_) {
      std::size_t p = std::string::npos;
      if (pending_.size() >= kMarker) p = pending_.find(kBegin, scanned_);
      if (p != std::string::npos) {
        // The plain output before this marker belongs behind the held run, so both leave together,
        // and pending then starts at the marker.
        held_.append(pending_, 0, p);
        pass_held(ready);
        hold_start_.reset();
        pending_.erase(0, p);
        inside_ = true;
        scanned_ = 0;
        continue;
      }
      const std::size_t keep = marker_prefix_tail(pending_);
      const std::size_t release = pending_.size() - keep;
      if (release > 0) {
        // After a complete frame the output joins the held run; else
        // it goes on now, behind what this feed released.
        if (!held_.empty())
          held_.append(pending_, 0, release);
        else
          ready.append(pending_, 0, release);
        pending_.erase(0, release);
      }
      scanned_ = 0;
      return released();
    }
    if (pending_.size() < kMarker) return released();
    const std::size_t e = pending_.find(kEnd, scanned_);
    if (e != std::string::npos) {
      const std::size_t end = e + kMarker;
      held_.append(pending_, 0, end);
      // Output that joins the run later leaves this time alone, so a steady stream cannot extend
      // the hold.
      if (!hold_start_) hold_start_ = Clock::now();
      pending_.erase(0, end);
      inside_ = false;
      scanned_ = 0;
      continue;
    }
    // A frame that grows past 524288 bytes without an end marker is given up: all of it goes on,
    // and what follows counts as plain output.
    if (pending_.size() > kMaxPending) {
      held_.append(pending_);
      pending_.clear();
      inside_ = false;
      hold_start_.reset();
      scanned_ = 0;
      pass_held(ready);
      return released();
    }
    // Resume the next search where a marker cut by the border could start.
    scanned_ = pending_.size() - (kMarker - 1);
    return released();
  }
}

std::optional<Chunk> SyncCoalescer::flush() {
  inside_ = false;
  hold_start_.reset();
  scanned_ = 0;
  held_.append(pending_);
  pending_.clear();
  if (held_.empty()) return std::nullopt;
  Chunk piece(std::move(held_));
  held_.clear();
  return piece;
}

std::optional<Chunk> SyncCoalescer::take_held() {
  hold_start_.reset();
  if (held_.empty()) return std::nullopt;
  Chunk piece(std::move(held_));
  held_.clear();
  return piece;
}

}  // namespace ombrel_runner::sync_frame
