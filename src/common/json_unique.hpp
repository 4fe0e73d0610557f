// JSON read with every key named at most once per object. The tree reader
// keeps the last of two members of one name, so a text that names a key
// twice would silently count as whichever came last; which of the two its
// writer meant is a guess, so such a text does not read at all.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel_config_common {

// One JSON value, or why it does not read: the JSON reader's own message, or
// "duplicate field `{key}`" for an object (at any depth) that names a key twice.
std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace ombrel_config_common
