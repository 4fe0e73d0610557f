#include "runner/session/sync_frame.hpp"

#include <algorithm>

namespace ombrel_runner::sync_frame {

namespace {
constexpr std::string_view kBegin = "\x1b[?2026h";
constexpr std::string_view kEnd = "\x1b[?2026l";
constexpr std::size_t kMarker = 8;

// The longest tail of `s`, at most 7 bytes, that begins the begin marker.
std::size_t marker_prefix_tail(std::string_view s) {
  const std::size_t max = std::min<std::size_t>(kMarker - 1, s.size());
  for (std::size_t n = max; n > 0; --n)
    if (s.substr(s.size() - n) == kBegin.substr(0, n)) return n;
  return 0;
}
}  // namespace

void SyncCoalescer::pass_held(std::vector<Chunk>& out) {
  if (held_.empty()) return;
  out.emplace_back(std::move(held_));
  held_.clear();
}

std::vector<Chunk> SyncCoalescer::feed(const Chunk& chunk) {
  const std::string_view bytes = chunk.view();
  if (inside_ || !pending_.empty() || !held_.empty() || bytes.find(kBegin) != std::string_view::npos)
    return feed(bytes);
  std::vector<Chunk> out;
  const std::size_t keep = marker_prefix_tail(bytes);
  if (bytes.size() > keep) out.push_back(chunk.head(bytes.size() - keep));
  pending_.assign(bytes.substr(bytes.size() - keep));
  return out;
}

std::vector<Chunk> SyncCoalescer::feed(std::string_view chunk) {
  std::vector<Chunk> out;
  // The common case: plain output, nothing held or pending.
  if (!inside_ && pending_.empty() && held_.empty() && chunk.find(kBegin) == std::string_view::npos) {
    const std::size_t keep = marker_prefix_tail(chunk);
    if (chunk.size() > keep) out.emplace_back(std::string(chunk.substr(0, chunk.size() - keep)));
    pending_.assign(chunk.substr(chunk.size() - keep));
    return out;
  }
  pending_.append(chunk);
  while (true) {
    if (!inside_) {
      std::size_t p = std::string::npos;
      if (pending_.size() >= kMarker) p = pending_.find(kBegin, scanned_);
      if (p != std::string::npos) {
        held_.append(pending_, 0, p);
        pass_held(out);
        hold_start_.reset();
        pending_.erase(0, p);
        inside_ = true;
        scanned_ = 0;
        continue;
      }
      const std::size_t keep = marker_prefix_tail(pending_);
      const std::size_t release = pending_.size() - keep;
      if (release > 0) {
        if (!held_.empty()) {
          held_.append(pending_, 0, release);
        } else {
          out.emplace_back(pending_.substr(0, release));
        }
        pending_.erase(0, release);
      }
      scanned_ = 0;
      return out;
    }
    if (pending_.size() < kMarker) return out;
    const std::size_t e = pending_.find(kEnd, scanned_);
    if (e != std::string::npos) {
      const std::size_t end = e + kMarker;
      held_.append(pending_, 0, end);
      if (!hold_start_) hold_start_ = Clock::now();
      pending_.erase(0, end);
      inside_ = false;
      scanned_ = 0;
      continue;
    }
    if (pending_.size() > kMaxPending) {
      held_.append(pending_);
      pending_.clear();
      inside_ = false;
      hold_start_.reset();
      scanned_ = 0;
      pass_held(out);
      return out;
    }
    // Resume the next search where a marker cut by the border could start.
    scanned_ = pending_.size() - (kMarker - 1);
    return out;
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
