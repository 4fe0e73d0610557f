// Refused messages, reported to clients without flooding them: a window of
// `denials_per_window` events, the rest merged per (from, to, reason) with a
// count and published when the next window opens.
#include "runner/bus/bus.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

// Logs each refusal, but publishes only denials_per_window events per window and merges the rest.
// With a limit of 2, five equal refusals in one window give two events and one merged record with
// count 3.
void Bus::denied(const Sender& from, std::string_view to, std::string_view reason) {
  const std::uint64_t now = this->now();
  const std::string who = from.kind == Sender::Kind::Host ? std::string("host") : from.id;
  log::info(kLogTarget, "bus: message refused", {{"from", who}, {"to", to}, {"reason", reason}});
  ombrel_proto::BusDenied record{now, who, std::string(to), ombrel_proto::BusDirection::Internal,
                                 std::string(reason), 1};
  std::vector<ombrel_proto::BusDenied> out;
  {
    std::lock_guard lock(denials_mutex_);
    auto& d = denials_;
    if (now < d.window_start + timings_.denial_window_ms) {
      if (d.sent_in_window < timings_.denials_per_window) {
        ++d.sent_in_window;
        out.push_back(std::move(record));
      } else {
        auto key = std::tuple(record.from, record.to, record.reason);
        if (auto it = d.merged.find(key); it != d.merged.end()) {
          ++it->second.count;
          // A merged record carries the time of its latest refusal.
          it->second.at_ms = now;
        } else {
          d.merged.emplace(std::move(key), std::move(record));
        }
      }
    } else {
      // The window has run out: merged records go out ahead of the new one, and only the new one
      // counts towards the new window.
      for (auto& [key, merged] : d.merged) out.push_back(std::move(merged));
      d.merged.clear();
      d.window_start = now;
      d.sent_in_window = 1;
      out.push_back(std::move(record));
    }
  }
  // Published after the lock is released, so denials_mutex_ is not held during publish.
  for (auto& r : out) publish(ombrel_proto::Event::BusDenied{std::move(r)});
}

// Releases merged records when no further refusal comes to do it. The window itself stays as it
// was; the next refusal opens a new one.
void Bus::flush_denied() {
  const std::uint64_t now = this->now();
  std::vector<ombrel_proto::BusDenied> out;
  {
    std::lock_guard lock(denials_mutex_);
    if (now < denials_.window_start + timings_.denial_window_ms) return;
    for (auto& [key, merged] : denials_.merged) out.push_back(std::move(merged));
    denials_.merged.clear();
  }
  for (auto& r : out) publish(ombrel_proto::Event::BusDenied{std::move(r)});
}

}  // namespace ombrel_runner::bus
