/*
 * Removes one allow rule from settings text by trial. The rule is first erased from the parsed
 * document, which gives the wanted result; then each place where the rule's literal stands in the
 * raw text offers candidate cuts, and the first that parses to that result is returned.
 */
#include "runner/agent_message/allow_rule.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrel_runner::agent_message {

using nlohmann::json;

namespace {

std::optional<json> strict(std::string_view text) {
  // Parsing runs with exceptions off, so bad input comes back as a discarded value and becomes
  // none.
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Cut without_allow_rule(std::string_view text, std::string_view rule) {
  auto doc = strict(text);
  if (!doc) return NotCut{"settings.json is not JSON"};
  if (!doc->is_object()) return NothingToChange{};
  const auto perms = doc->find("permissions");
  if (perms == doc->end() || !perms->is_object()) return NothingToChange{};
  const auto found = perms->find("allow");
  if (found == perms->end() || !found->is_array()) return NothingToChange{};
  auto& allow = *found;
  auto it = allow.begin();
  for (; it != allow.end(); ++it)
    if (it->is_string() && it->get_ref<const std::string&>() == rule) break;
  if (it == allow.end()) return NothingToChange{};
  // One element goes per call, the first match; a duplicate further on stays in the expected
  // document too.
  allow.erase(it);
  const json& expected = *doc;
  // The search uses the serializer's spelling, so a rule written in the file with other escapes is
  // not found and ends as NotCut.
  const std::string literal = json(std::string(rule)).dump();

  for (std::size_t at_pos = text.find(literal); at_pos != std::string_view::npos;
       at_pos = text.find(literal, at_pos + 1)) {
    const std::size_t end = at_pos + literal.size();
    std::size_t after = end;
    while (after < text.size() && ws(text[after])) ++after;
    std::size_t before = at_pos;
    while (before > 0 && ws(text[before - 1])) --before;
    std::vector<std::string> cuts;
    if (after < text.size() && text[after] == ',') {
      std::size_t rest = after + 1;
      while (rest < text.size() && ws(text[rest])) ++rest;
      // Cuts the literal with the comma after it: ["A", "B"] without A becomes ["B"].
      cuts.push_back(std::string(text.substr(0, at_pos)) + std::string(text.substr(rest)));
    }
    if (before > 0 && text[before - 1] == ',') {
      // The last element has no comma after it, so the one before goes: ["B", "A"] becomes ["B"].
      cuts.push_back(std::string(text.substr(0, before - 1)) + std::string(text.substr(end)));
    }
    if (before > 0 && text[before - 1] == '[' && after < text.size() && text[after] == ']') {
      // A sole element has no comma at all: [ "A" ] becomes [].
      cuts.push_back(std::string(text.substr(0, before)) + std::string(text.substr(after)));
    }
    for (auto& cut : cuts) {
      auto parsed = strict(cut);
      // The same literal under another key, such as "deny", fails here, because "allow" would
      // still hold the rule.
      if (parsed && *parsed == expected) return NewText{std::move(cut)};
    }
  }
  return NotCut{"the rule is not at a spot that can be cut out"};
}

}  // namespace ombrel_runner::agent_message
