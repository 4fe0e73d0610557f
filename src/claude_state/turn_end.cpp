/*
 * Finds the time of the last turn end in a growing log and remembers it per file.
 * turn_end_from_tail searches a piece of text from its last line backwards. turn_end_remembered
 * takes the result for the current tail and, if that is empty, falls back on the process-wide memo
 * and on a scan of the bytes the tail has moved past. Each call stores its answer with the file
 * size it saw, and the next call uses that size to choose what to scan.
 */
#include "claude_state/turn_end.hpp"

#include <string>
#include <unordered_map>

#include "claude_state/files.hpp"
#include "claude_state/guarded.hpp"
#include "claude_state/json.hpp"
#include "claude_state/path.hpp"
#include "claude_state/text.hpp"
#include "claude_state/time.hpp"
#include "common/text.hpp"

namespace ombrel_claude_state {

namespace {

constexpr std::uint64_t kFloorBytes = 4'194'304;
constexpr std::size_t kMaxTurnEntries = 8192;

// An empty `turn_end` is an answer too: the file was examined at this size and none was found.
struct Remembered {
  std::optional<std::int64_t> turn_end;
  std::uint64_t size = 0;
};

using Memo = std::unordered_map<std::string, Remembered>;

Guarded<Memo>& memo() {
  static Guarded<Memo> m;
  return m;
}

// An assistant record counts unless it is a sidechain or its model is "<synthetic>"; one without a
// message or model still counts.
bool is_turn_end(const json::Value& rec) {
  const std::string* type = json::string_member(rec, "type");
  if (!type) return false;
  if (*type == "user") return json::member(rec, "interruptedMessageId") != nullptr;
  if (*type == "assistant") {
    if (json::is_true(json::member(rec, "isSidechain"))) return false;
    const json::Value* msg = json::member(rec, "message");
    const std::string* model = msg ? json::string_member(*msg, "model") : nullptr;
    return !(model && *model == "<synthetic>");
  }
  if (*type == "system") {
    const std::string* sub = json::string_member(rec, "subtype");
    return sub && *sub == "turn_duration";
  }
  return false;
}

}  // namespace

std::optional<std::int64_t> turn_end_from_tail(std::string_view tail) {
  text::LinesBackward lines(tail);
  std::string_view line;
  while (lines.next(line)) {
    // A cheap text test that spares most lines the JSON parse. It must cover each kind is_turn_end
    // accepts, or such records never reach it, and it matches only JSON written without spaces
    // after the colon.
    if (!text::contains(line, "\"subtype\":\"turn_duration\"") &&
        !text::contains(line, "\"type\":\"assistant\"") &&
        !text::contains(line, "\"interruptedMessageId\""))
      continue;
    auto rec = json::parse(text::trim(line));
    if (!rec || !json::nonempty_object(*rec) || !json::string_member(*rec, "type")) continue;
    if (!is_turn_end(*rec)) continue;
    const std::string* ts = json::string_member(*rec, "timestamp");
    // A turn end whose timestamp does not parse is passed over, and the search goes on to older
    // lines.
    if (auto ms = parse_iso8601_ms(ts ? std::string_view(*ts) : std::string_view())) return ms;
  }
  return std::nullopt;
}

std::optional<std::int64_t> turn_end_remembered(const std::filesystem::path& path,
                                                std::uint64_t size, std::uint64_t tail_len,
                                                std::optional<std::int64_t> from_tail,
                                                const TailScanner& scanner) {
  const std::string key = path::component_key(path.native());
  // The entry is copied out so that the file read and the scanner run outside the memo call.
  const std::optional<Remembered> entry =
      memo()
          .with([&](Memo& m) -> std::optional<Remembered> {
            auto it = m.find(key);
            if (it == m.end()) return std::nullopt;
            return it->second;
          })
          .value_or(std::nullopt);

  std::optional<std::int64_t> answer;
  // A tail that covers the whole file is final, so even an empty result replaces the remembered
  // one.
  if (from_tail || size <= tail_len) {
    answer = from_tail;
  } else {
    const std::uint64_t end = size - tail_len;
    const std::uint64_t floor = size > kFloorBytes ? size - kFloorBytes : 0;
    std::uint64_t start = floor;
    std::optional<std::int64_t> fallback;
    bool scan = true;
    // A file that has shrunk makes the entry useless, and the scan then starts at the floor. With
    // a tail of 262,144 and growth from 1,000,000 to 1,500,000 bytes, the scan runs from 737,856
    // to 1,237,856. Growth to 1,200,000 needs none: the current tail starts at 937,856, inside the
    // previous one.
    if (entry && entry->size <= size) {
      const std::uint64_t prev_tail_start = entry->size > tail_len ? entry->size - tail_len : 0;
      start = std::max(floor, prev_tail_start);
      fallback = entry->turn_end;
      scan = entry->size < end;
    }
    // Stands if the read fails or the scan finds nothing.
    answer = fallback;
    if (scan && start < end) {
      if (auto bytes = files::read_range(path, start, end - start)) {
        const std::string text = ombrel_config_common::lossy_utf8(*bytes);
        std::string_view region = text;
        // A start inside the file may fall in the middle of a line; at 0 the first line is whole.
        if (start != 0) region = text::drop_partial_first_line(region);
        if (auto found = scanner(region)) answer = found;
      }
    }
  }

  memo().with([&](Memo& m) {
    // Empties the whole memo rather than choosing an entry to drop; a forgotten file is scanned
    // from the floor when its tail has no answer.
    if (m.size() >= kMaxTurnEntries) m.clear();
    m[key] = Remembered{answer, size};
    return true;
  });
  return answer;
}

void forget_turn_ends() {
  memo().with([](Memo& m) {
    m.clear();
    return true;
  });
}

}  // namespace ombrel_claude_state
