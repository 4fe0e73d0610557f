/*
 * Walks a transcript tail from first line to last, feeding compaction boundaries and assistant
 * responses into one Scan whose figures later records overwrite, so the last counted record
 * decides the result. The walk also gathers links from responses to their parents and an anchor,
 * the parent of the last counted response when that one used the prompt cache with a known
 * lifetime. Afterwards cache_time climbs the links from the anchor and searches the tail backwards
 * for the record that started the chain, whose time dates the cache.
 */
#include "claude_state/context.hpp"

#include <unordered_map>

#include "claude_state/json.hpp"
#include "claude_state/text.hpp"
#include "claude_state/time.hpp"

namespace ombrel_claude_state {

namespace {

// Compared with a strict greater-than, so exactly 200,000 tokens does not set the flag.
constexpr std::uint64_t kLarge = 200'000;

// A non-negative JSON integer member, 0 when missing or of another kind.
std::uint64_t count_of(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  return v ? json::as_u64(*v).value_or(0) : 0;
}

// Unlike count_of, this keeps a missing member apart from a real 0, which compaction and learn_ttl
// depend on.
std::optional<std::uint64_t> integer_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  return v ? json::as_u64(*v) : std::nullopt;
}

std::int64_t time_of(const json::Value& rec) {
  const std::string* ts = json::string_member(rec, "timestamp");
  return ts ? parse_iso8601_ms(*ts).value_or(0) : 0;
}

struct Anchor {
  std::string id;
  std::uint32_t ttl = 0;
};

struct Scan {
  ContextUsage usage;
  bool counted = false;
  bool ttl_known = false;
  std::uint32_t ttl = 0;
  std::optional<Anchor> anchor;
  // Response uuid to parentUuid. User records are not entered, so a climb through this map stops
  // at the first id that is not a linked response.
  std::unordered_map<std::string, std::string> parents;

  // Without postTokens a boundary can still raise the flag but counts as no reading. With it, the
  // anchor is dropped, so no cache time is reported until a later response sets one. The model is
  // kept, so a different model in the next response is still noticed.
  void compaction(const json::Value& rec, std::int64_t at) {
    const json::Value* meta = json::member(rec, "compactMetadata");
    if (!meta || !json::nonempty_object(*meta)) return;
    if (auto pre = integer_member(*meta, "preTokens"); pre && *pre > kLarge)
      usage.over_200k = true;
    auto post = integer_member(*meta, "postTokens");
    if (!post) return;
    usage.used_tokens = *post;
    usage.at_ms = at;
    ttl_known = false;
    anchor.reset();
    counted = true;
  }

  void response(const json::Value& rec, std::int64_t at) {
    if (json::is_true(json::member(rec, "isSidechain"))) return;
    const std::string* uuid = json::string_member(rec, "uuid");
    const std::string* parent = json::string_member(rec, "parentUuid");
    // Stored before the usage checks below, so a response that is not counted still joins its
    // neighbours in the chain.
    if (uuid && parent) parents[*uuid] = *parent;
    const json::Value* msg = json::member(rec, "message");
    if (!msg || !json::nonempty_object(*msg)) return;
    const json::Value* u = json::member(*msg, "usage");
    if (!u) return;
    const std::uint64_t input = count_of(*u, "input_tokens");
    const std::uint64_t read = count_of(*u, "cache_read_input_tokens");
    const std::uint64_t created = count_of(*u, "cache_creation_input_tokens");
    // Input, cache reads and cache writes together make up the context: 10 + 150,000 + 60,000
    // gives 210,010, which sets the flag.
    const std::uint64_t sum = input + read + created;
    const std::string* model_p = json::string_member(*msg, "model");
    const std::string model = model_p ? *model_p : std::string();
    if (sum == 0 || model == "<synthetic>") return;

    // The reset must come before learn_ttl and the size check, so that the new model's first
    // response can set both again.
    if (counted && !usage.model.empty() && model != usage.model) {
      usage.over_200k = false;
      ttl_known = false;
    }
    learn_ttl(*u);
    if (parent && ttl_known && read + created > 0) {
      anchor = Anchor{*parent, ttl};
    } else {
      anchor.reset();
    }
    usage.used_tokens = sum;
    usage.model = model;
    usage.at_ms = at;
    if (sum > kLarge) usage.over_200k = true;
    counted = true;
  }

  // The five-minute count wins when both are non-zero. Tokens created without a breakdown make the
  // lifetime unknown, while a response that created none keeps the earlier one: a pure cache read
  // after an hour-long write stays at 3600.
  void learn_ttl(const json::Value& u) {
    const json::Value* cc = json::member(u, "cache_creation");
    const auto five = cc ? integer_member(*cc, "ephemeral_5m_input_tokens") : std::nullopt;
    const auto hour = cc ? integer_member(*cc, "ephemeral_1h_input_tokens") : std::nullopt;
    if (five && *five != 0) {
      ttl = 300, ttl_known = true;
    } else if (hour && *hour != 0) {
      ttl = 3600, ttl_known = true;
    } else if (auto created = integer_member(u, "cache_creation_input_tokens"); created && *created > 0) {
      ttl_known = false;
    }
  }
};

// The time of the record that begins the chain of responses ending at the
// anchor, when that record is in the tail and is no response itself.
std::optional<std::int64_t> cache_time(std::string_view tail, const Scan& scan) {
  std::string id = scan.anchor->id;
  // A climb without a loop takes at most one step per link. Two records naming each other give a
  // bound of 3, so the fourth step ends the climb with no answer.
  const std::size_t bound = scan.parents.size() + 1;
  std::size_t steps = 0;
  for (auto it = scan.parents.find(id); it != scan.parents.end(); it = scan.parents.find(id)) {
    if (++steps > bound) return std::nullopt;
    id = it->second;
  }
  // A cheap text test that spares parsing most lines; it expects no space after the colon. The
  // parsed uuid is compared again because the same text may sit in a nested object.
  const std::string needle = "\"uuid\":\"" + id + "\"";
  text::LinesBackward lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    if (!text::contains(line, needle)) continue;
    auto rec = json::parse(line);
    if (!rec || !rec->is_object()) continue;
    const std::string* uuid = json::string_member(*rec, "uuid");
    if (!uuid || *uuid != id) continue;
    const std::string* type = json::string_member(*rec, "type");
    // The climb stopped at a response with no recorded link, so the start of the chain is unknown.
    if (type && *type == "assistant") return std::nullopt;
    const std::string* ts = json::string_member(*rec, "timestamp");
    return ts ? parse_iso8601_ms(*ts) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContextUsage> context_from_tail(std::string_view tail) {
  Scan scan;
  text::Lines lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    // Only lines with one of these texts are parsed; the type checks below then decide, since the
    // words may also occur inside a message.
    if (!text::contains(line, "\"usage\"") && !text::contains(line, "compact_boundary")) continue;
    auto rec = json::parse(line);
    if (!rec || !json::nonempty_object(*rec)) continue;
    const std::int64_t at = time_of(*rec);
    const std::string* type = json::string_member(*rec, "type");
    if (!type) continue;
    if (*type == "system") {
      const std::string* sub = json::string_member(*rec, "subtype");
      if (sub && *sub == "compact_boundary") scan.compaction(*rec, at);
    } else if (*type == "assistant") {
      scan.response(*rec, at);
    }
  }
  if (!scan.counted) return std::nullopt;
  ContextUsage out = scan.usage;
  if (scan.anchor) {
    out.cache_at_ms = cache_time(tail, scan);
    out.cache_ttl_s = scan.anchor->ttl;
  }
  return out;
}

}  // namespace ombrel_claude_state
