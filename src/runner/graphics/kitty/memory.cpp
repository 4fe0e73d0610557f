/*
 * Holds graphics sequences for replay in a deque whose front is the oldest entry of all sessions.
 * The public methods take the mutex and then work on the entries directly or through the _locked
 * helpers, which must not lock again because std::mutex is not recursive. Insertions and removals
 * also adjust total_, so that it stays equal to the bytes of all entries.
 */
#include "runner/graphics/kitty/memory.hpp"

#include <algorithm>

namespace ombrel_runner::kitty {

// The predicate changes total_ as it runs, which works because erase_if tests each entry exactly
// once.
void ImageMemory::forget_locked(const SessionId& session, std::uint32_t id) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.session != session || e.id != id) return false;
    total_ -= e.sequences.size();
    return true;
  });
}

void ImageMemory::keep_locked(const SessionId& session, std::uint32_t id, std::string sequences) {
  // An oversized picture still removes the one kept under its id; otherwise replay would send a
  // picture that has since been replaced.
  if (sequences.size() > limits_.largest_sequence || sequences.size() > limits_.session_bytes) {
    forget_locked(session, id);
    return;
  }
  forget_locked(session, id);
  total_ += sequences.size();
  entries_.push_back(Entry{session, std::move(sequences), id});

  // Each pass removes at most one entry and recounts: at 17 small pictures the session's oldest
  // goes, and the next pass finds 16. A count or byte sum over its limit implies an entry, so
  // oldest is valid when erased.
  for (;;) {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->session != session) continue;
      if (oldest == entries_.end()) oldest = it;
      ++count;
      bytes += it->sequences.size();
    }
    if (count > limits_.session_pictures || bytes > limits_.session_bytes) {
      total_ -= oldest->sequences.size();
      entries_.erase(oldest);
      continue;
    }
    if (total_ > limits_.total_bytes) {
      total_ -= entries_.front().sequences.size();
      entries_.pop_front();
      continue;
    }
    break;
  }
}

void ImageMemory::keep(const SessionId& session, std::uint32_t id, std::string sequences) {
  std::lock_guard lock(mutex_);
  keep_locked(session, id, std::move(sequences));
}

void ImageMemory::forget(const SessionId& session, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  forget_locked(session, id);
}

void ImageMemory::forget_all_locked(const SessionId& session) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.session != session) return false;
    total_ -= e.sequences.size();
    return true;
  });
}

void ImageMemory::forget_all(const SessionId& session) {
  std::lock_guard lock(mutex_);
  forget_all_locked(session);
}

// One lock covers the whole batch, so a concurrent replay sees all of it or none. Order matters: a
// Forget after a Keep of the same id removes that picture. A FromRead still in the batch has no
// effect.
void ImageMemory::apply(const SessionId& session, std::vector<ImageAction> actions) {
  if (actions.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& action : actions) {
    if (auto* keep = std::get_if<Keep>(&action)) {
      keep_locked(session, keep->id, std::move(keep->sequences));
    } else if (auto* forget = std::get_if<Forget>(&action)) {
      forget_locked(session, forget->id);
    } else if (std::holds_alternative<ForgetAll>(action)) {
      forget_all_locked(session);
    }
  }
}

std::vector<std::string> ImageMemory::replay(const SessionId& session) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.session == session) out.push_back(e.sequences);
  return out;
}

std::vector<std::uint32_t> ImageMemory::ids(const SessionId& session) const {
  std::vector<std::uint32_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.session == session) out.push_back(e.id);
  return out;
}

std::uint64_t ImageMemory::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

ImageMemory& memory() {
  // Never destroyed: replays and session tasks may still use it while the
  // process ends.
  static auto* instance = new ImageMemory;
  return *instance;
}

}  // namespace ombrel_runner::kitty
