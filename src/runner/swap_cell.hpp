// A value replaced whole, read without waiting.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace ombrel_runner {

// A value replaced whole: readers take a snapshot without waiting and keep
// it as long as they like; nothing inside a published value changes.
template <class T>
class SwapCell {
 public:
  explicit SwapCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T next) { value_.store(std::make_shared<const T>(std::move(next)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace ombrel_runner
