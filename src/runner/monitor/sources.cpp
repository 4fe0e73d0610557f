/*
 * Merges the token figures passed in as the fill with those a session link reported. The fill wins
 * for used tokens, model and cache, the report wins for the window, and the compaction percent and
 * task counts come from the report alone. Without a fill or a reported token count there is no
 * result.
 */
#include "runner/monitor/sources.hpp"

#include <limits>

namespace ombrel_runner::sources {

namespace {

// cacheEndsAt - cacheTtlMs, with the seconds fitting 32 bits; none on any
// overflow.
std::optional<context::CacheWrite> report_cache(const ombrel_connector::wire::State& s) {
  if (!s.is_cache_ttl_known || !s.cache_ends_at || s.cache_ttl_ms == 0) return std::nullopt;
  // The bound is 2^32 seconds in milliseconds, so the division below yields at most 4294967295 and
  // the signed cast cannot overflow.
  if (s.cache_ttl_ms >= 4'294'967'296'000ULL) return std::nullopt;
  const auto ttl = static_cast<std::int64_t>(s.cache_ttl_ms);
  std::int64_t at = 0;
  if (__builtin_sub_overflow(*s.cache_ends_at, ttl, &at)) return std::nullopt;
  // An end of 1000000 with a TTL of 300000 gives a write at 700000 lasting 300 s; a negative start
  // becomes 0.
  return context::CacheWrite{at < 0 ? 0 : static_cast<std::uint64_t>(at),
                             static_cast<std::uint32_t>(s.cache_ttl_ms / 1000)};
}

}  // namespace

std::optional<context::Fill> context(const std::optional<context::Fill>& fill,
                                     const std::optional<KeptReport>& kept,
                                     const std::optional<std::string>& agent_id) {
  const ombrel_connector::wire::State* report = nullptr;
  if (kept && agent_id && *agent_id == kept->agent_session_id) report = &kept->state;

  context::Fill out;
  if (fill) {
    out.used_tokens = fill->used_tokens;
    out.at = fill->at;
    out.model = fill->model;
  } else if (report && report->context_tokens) {
    out.used_tokens = *report->context_tokens;
    out.at = report->at < 0 ? 0 : static_cast<std::uint64_t>(report->at);
    out.model = report->model.value_or(std::string());
  } else {
    return std::nullopt;
  }

  // A window smaller than the tokens in use is rejected: with 250000 used, a reported 200000 gives
  // way to the fill's window.
  if (report && report->context_window && *report->context_window != 0 &&
      *report->context_window >= out.used_tokens) {
    out.window_tokens = *report->context_window;
    out.window_source = "agent";
  } else if (fill && fill->window_tokens != 0 && fill->window_tokens >= out.used_tokens) {
    out.window_tokens = fill->window_tokens;
    out.window_source = fill->window_source;
  }

  // Compares against the window chosen above, so it must come after that choice.
  if (fill && fill->compact_tokens < out.window_tokens) out.compact_tokens = fill->compact_tokens;

  if (fill && fill->cache)
    out.cache = fill->cache;
  else if (report)
    out.cache = report_cache(*report);

  if (report) {
    if (report->compact_at_percent && *report->compact_at_percent < 100) {
      out.compact_at_percent = report->compact_at_percent;
      if (report->compact_at_source) out.compact_at_source = *report->compact_at_source;
    }
    out.bg_tasks = report->bg_tasks;
    out.agents = report->agents;
    out.forks = report->forks;
  }
  return out;
}

}  // namespace ombrel_runner::sources
