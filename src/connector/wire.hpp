// The connector line protocol's records that the runner's sessions keep:
// the agent state report a plugin link sends, who began a turn, and the
// credential a hello may carry. Reading and writing lines lives beside the
// endpoint that speaks the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ombrel_connector::wire {

struct RateLimit {
  std::string kind;
  double percent_used = 0;
  std::int64_t resets_at = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

enum class TurnBy : std::uint8_t { Person, Bridge, Peer, Bus, Plugin, Task };

// The `state` line of a plugin link: what the agent reports of itself.
struct State {
  std::int64_t at = 0;
  std::string phase;
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  std::optional<double> context_percent;
  std::optional<std::string> model;
  std::uint64_t cache_ttl_ms = 0;
  bool is_cache_ttl_known = false;
  std::optional<std::int64_t> cache_ends_at;
  std::optional<std::uint64_t> compact_at_tokens;
  std::optional<std::uint8_t> compact_at_percent;
  std::optional<std::string> compact_at_source;
  std::optional<std::vector<RateLimit>> rate_limits;
  std::optional<std::uint32_t> bg_tasks;
  std::optional<std::uint32_t> agents;
  std::optional<std::uint32_t> forks;
  std::optional<std::string> turn_by_text;  // "turnBy" as sent
  std::optional<std::int64_t> turn_at;
  std::optional<std::int64_t> compaction_at;

  // Who began the current turn: the exact lower-case names, anything else none.
  std::optional<TurnBy> turn_by() const;

  friend bool operator==(const State&, const State&) = default;
};

std::optional<TurnBy> turn_by_from(std::string_view text);

// A secret a hello may carry. Its debug and log form never shows the value.
class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Credential&, const Credential&) = default;

  static constexpr std::string_view kDebugForm = "Credential(…)";

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Credential&) { return os << Credential::kDebugForm; }

}  // namespace ombrel_connector::wire

template <>
struct fmt::formatter<ombrel_connector::wire::Credential> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ombrel_connector::wire::Credential&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ombrel_connector::wire::Credential::kDebugForm, ctx);
  }
};
