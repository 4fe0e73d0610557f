/*
 * Adds up the sizes handed to `chunk` and passes the running sum on through `set`, with `publish`
 * as the way past the time gate.
 */
#include "client_core/update/progress.hpp"

namespace ombrel_client_core::update {

Progress::Progress(App app, Updates* updates, std::string version, Clock clock)
    : app_(std::move(app)), updates_(updates), version_(std::move(version)), clock_(std::move(clock)) {
  // One interval in the past, so that the first chunk passes: built at 1000 ms this holds 850, and
  // 150 is not below 150.
  last_publish_ = clock_() - kEvery;
}

void Progress::chunk(std::uint64_t length, std::optional<std::uint64_t> content_length) {
  const std::uint64_t count = downloaded_.fetch_add(length, std::memory_order_relaxed) + length;
  if (content_length) {
    std::lock_guard lock(total_lock_);
    total_ = content_length;
  }
  {
    std::lock_guard lock(publish_lock_);
    const auto now = clock_();
    // The held-back bytes are already in `downloaded_`, so the next publish carries them.
    if (now < last_publish_ || now - last_publish_ < kEvery) return;
    last_publish_ = now;
  }
  publish(count);
}

void Progress::publish(std::uint64_t downloaded) {
  std::lock_guard lock(total_lock_);
  set(app_, updates_, status::Downloading{version_, downloaded, total_});
}

}  // namespace ombrel_client_core::update
