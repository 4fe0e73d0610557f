/*
 * Parses JSON while a callback watches the keys, and stops at the first repeat by throwing through
 * the parser.
 */
#include "common/json_unique.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace ombrel_config_common {

namespace {
struct RepeatedKey {
  std::string key;
};
}  // namespace

std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  using E = nlohmann::json::parse_event_t;
  // One set of names per object still open, innermost last. In {"a":{"a":1}} the inner key lands
  // in its own set and is no repeat.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int, E event, nlohmann::json& parsed) {
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      open_objects.pop_back();
    } else if (event == E::key) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) throw RepeatedKey{std::move(key)};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const RepeatedKey& e) {
    return std::unexpected(fmt::format("duplicate field `{}`", e.key));
  }
}

}  // namespace ombrel_config_common
