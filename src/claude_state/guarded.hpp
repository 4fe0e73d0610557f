// A process-wide table behind its own mutex that can be marked broken.
//
// A failure (an exception) while the lock is held marks the table broken;
// from then on every lookup and insertion is skipped, so callers fall back to
// reading the files again: answers stay correct, only slower.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>

namespace ombrel_claude_state {

template <typename T>
class Guarded {
 public:
  // Runs `fn(value)` under the lock. Nothing when the table is broken or
  // `fn` failed (which marks it broken).
  template <typename Fn>
  auto with(Fn&& fn) -> std::optional<std::invoke_result_t<Fn, T&>> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return std::optional<std::invoke_result_t<Fn, T&>>(fn(value_));
    } catch (...) {
      broken_ = true;
      return std::nullopt;
    }
  }

  // Marks the table broken, as a failure under the lock would.
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace ombrel_claude_state
