// JSON reading for the agents' files, over nlohmann::json value trees.
//
// Two modes:
// - lenient: what a value tree reader does; a key given twice keeps the later
//   value. Used for transcript and rollout lines.
// - strict: the same tree, plus the list of keys that occurred twice in some
//   object, so that a reader can refuse a record that names one of its own
//   fields twice while still skipping repeated unknown keys.
// Both refuse a byte-order mark, anything but white space after the value,
// and nesting deeper than 128 containers; the parse is iterative.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrel_claude_state::json {

using Value = nlohmann::json;

// A key that occurred twice: `where` is the path of the object holding it,
// keys joined by "/" from the top ("" for the top-level object, "/payload"
// for the object under "payload"; array elements add "/[]").
struct RepeatedKey {
  std::string where;
  std::string key;
};

struct StrictDoc {
  Value value;
  std::vector<RepeatedKey> repeated;

  // True when one of `keys` occurred twice in the object at `where`.
  bool repeats_any(std::string_view where, std::initializer_list<std::string_view> keys) const;
};

std::optional<Value> parse(std::string_view text);
std::optional<StrictDoc> parse_strict(std::string_view text);

// Member `key` of an object, nullptr when `v` is no object or lacks the key.
const Value* member(const Value& v, std::string_view key);

// A string member, nullptr when absent or not a string.
const std::string* string_member(const Value& v, std::string_view key);

// A JSON integer (no fraction, no exponent) in range of the type.
std::optional<std::uint64_t> as_u64(const Value& v);
std::optional<std::int64_t> as_i64(const Value& v);

// True for a non-empty JSON object.
inline bool nonempty_object(const Value& v) { return v.is_object() && !v.empty(); }

// True when `v` is the boolean true.
inline bool is_true(const Value* v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace ombrel_claude_state::json
