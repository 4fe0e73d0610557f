#include "hub/attention.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "common/private_write.hpp"

namespace ombrel_hub_engine::attention {

namespace {

struct Pair {
  std::string runner_id;
  codec::Uuid session_id;
  friend auto operator<=>(const Pair&, const Pair&) = default;
};

}  // namespace

struct AttentionTracker::State {
  std::filesystem::path path;
  EventReader reader;

  mutable std::mutex set_mu;
  std::set<Pair> pairs;  // ordered by runner id first, so a runner's pairs lie together

  // Held for a whole write of the file, and taken before set_mu, never inside it.
  std::mutex write_mu;
  std::optional<std::size_t> written;  // what the last successful write put in the file

  std::size_t size() const {
    std::lock_guard lock(set_mu);
    return pairs.size();
  }

  // Writes the count as it stands now. A failure is forgotten: the next
  // change writes again.
  void publish() {
    std::lock_guard lock(write_mu);
    const std::size_t now = size();
    if (written == now) return;
    const auto done = ombrel_config_common::paths::write_secure_atomic(path, std::to_string(now));
    written = done ? std::optional(now) : std::nullopt;
  }
};

AttentionTracker::AttentionTracker(std::filesystem::path path, EventReader reader)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->reader = reader ? std::move(reader) : EventReader(&codec::read_event);
  state_->publish();
}

void AttentionTracker::observe(std::string_view runner_id, ombrel_proto::Bytes frame) const {
  // Output, replies and pictures are turned away by their first byte.
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(ombrel_proto::FrameKind::Event)) return;
  const auto read = state_->reader(ombrel_proto::json_text(frame));
  if (!read) return;
  const auto* unread = std::get_if<codec::Event::Unread>(&read->value);
  if (unread == nullptr) return;

  bool changed = false;
  {
    std::lock_guard lock(state_->set_mu);
    Pair pair{std::string(runner_id), unread->session_id};
    if (unread->unread) {
      changed = state_->pairs.insert(std::move(pair)).second;
    } else {
      changed = state_->pairs.erase(pair) > 0;
    }
  }
  if (changed) state_->publish();
}

void AttentionTracker::forget_runner(std::string_view runner_id) const {
  bool changed = false;
  {
    std::lock_guard lock(state_->set_mu);
    auto& pairs = state_->pairs;
    // The smallest session id is all zero bytes: the runner's first pair.
    auto it = pairs.lower_bound(Pair{std::string(runner_id), codec::Uuid{}});
    auto end = it;
    while (end != pairs.end() && end->runner_id == runner_id) ++end;
    changed = it != end;
    pairs.erase(it, end);
  }
  if (changed) state_->publish();
}

std::size_t AttentionTracker::count() const { return state_->size(); }

const std::filesystem::path& AttentionTracker::path() const { return state_->path; }

}  // namespace ombrel_hub_engine::attention
