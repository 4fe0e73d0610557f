// The hub and the runner judge every request text alike. The texts are the
// request rows of the runner's own reader tests (read from their sources),
// the edge cases of a read-only session's requests, and a seeded corpus of
// mutations of all of them. For each, the runner's `read_control` and the
// hub's read-only verdict pair up:
//
//   the runner decodes it         the hub reads it (same kind and id) and
//                                 forwards it or refuses it as view-only
//   the runner cannot handle it   the hub refuses it: "cannot authorize" and
//                                 the same op and id
//   the runner ignores it         the hub drops it
//
// and a read-write session forwards every one unread.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/authz.hpp"
#include "hub/codec/request.hpp"
#include "proto/request.hpp"
#include "common/temp_env.hpp"

namespace {

using namespace ombrel_hub_engine;
using authz::SessionRole;
using authz::UpstreamVerdict;

#define SID "6f9619ff-8b86-d011-b42d-00c04fc964ff"

// Every raw string literal of a C++ source: R"d( … )d".
std::vector<std::string> raw_literals(const std::string& source) {
  std::vector<std::string> out;
  for (std::size_t at = source.find("R\""); at != std::string::npos; at = source.find("R\"", at + 2)) {
    const std::size_t open = source.find('(', at + 2);
    if (open == std::string::npos || open - (at + 2) > 16) continue;
    const std::string close = ")" + source.substr(at + 2, open - (at + 2)) + "\"";
    const std::size_t end = source.find(close, open + 1);
    if (end == std::string::npos) break;
    out.push_back(source.substr(open + 1, end - open - 1));
    at = end;
  }
  return out;
}

// The request texts of the runner's reader tests.
std::vector<std::string> row_texts() {
  std::vector<std::string> out;
  for (const char* file : {"requests_browse_test.cpp", "requests_bus_test.cpp", "requests_settings_test.cpp",
                           "request_test.cpp"}) {
    const auto source = ombrel_test::slurp(std::string(OMBREL_SOURCE_DIR) + "/tests/proto/" + file);
    for (auto& t : raw_literals(source)) out.push_back(std::move(t));
  }
  return out;
}

ombrel_proto::Frame control(std::string_view body) {
  ombrel_proto::Frame f{3};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::string show(const UpstreamVerdict& v) {
  if (std::holds_alternative<UpstreamVerdict::Forward>(v.value)) return "forward";
  if (std::holds_alternative<UpstreamVerdict::Drop>(v.value)) return "drop";
  const auto& r = std::get<UpstreamVerdict::Refuse>(v.value);
  return fmt::format("refuse {} {}", r.id, r.message);
}

// "read", "cannot" or "drop" as the pair agrees, or what disagreed.
std::string judge_pair(const std::string& text) {
  const auto frame = control(text);
  const std::string ro = show(authz::authorize_upstream(SessionRole::ReadOnly, true, frame));
  const std::string rw = show(authz::authorize_upstream(SessionRole::ReadWrite, true, frame));
  if (rw != "forward") return "read-write: " + rw;
  const auto view = codec::read_for_authorization(text);
  const auto input = ombrel_proto::read_control(text);
  if (const auto* r = std::get_if<ombrel_proto::Request>(&input)) {
    if (!view) return "the runner decodes it, the hub does not";
    if (view->kind != r->kind() || view->id != r->id()) return "kind or id differ";
    if (ro != "forward" && ro != fmt::format("refuse {} {}", r->id(), authz::kViewOnlyMessage)) return "verdict " + ro;
    return "read";
  }
  if (view) return "the hub reads it, the runner does not";
  if (const auto* u = std::get_if<ombrel_proto::Unsupported>(&input)) {
    const auto want = fmt::format("refuse {} {}", u->id, ombrel_proto::cannot_authorize_message(u->op));
    return ro == want ? "cannot" : "verdict " + ro + ", want " + want;
  }
  return ro == "drop" ? "drop" : "verdict " + ro + ", want drop";
}

// What a read-only session's requests at their edges come to.
TEST(CodecRequestCorpus, EdgesOfAReadOnlySession) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string deeper = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"op":"spawn","id":1,"session_type":"claude","command_id":"claude"})", "cannot"},
      {R"({"op":"spawn","id":1,"command_id":"claude"})", "read"},
      {R"({"op":"resume","id":1,"command_id":"claude","prior_session_id":"p","cwd":"/w"})", "cannot"},
      {R"(["list_recent",1])", "drop"},  // the envelope of an array is [id, op]
      {R"(["list_recent",1,null])", "read"},
      {R"({"op":"list_recent","id":1})", "read"},
      {R"({"op":"restore_session","id":1,"session_id":")" SID R"(","mode":null})", "cannot"},
      {R"({"op":"restore_session","id":1,"session_id":")" SID R"("})", "read"},
      {R"({"op":"restore_sessions","id":1,"session_ids":[")" SID R"(","not-a-uuid"]})", "cannot"},
      {R"({"op":"bus_rule_set","id":1,"base_version":1,"rule":{"from":"*","to":"*","action":{"deny":null}}})", "read"},
      {R"({"op":"bus_rule_set","id":1,"base_version":1,"rule":{"from":"*","to":"*","action":{"deny":{}}}})", "read"},
      {R"({"op":"bus_rule_set","id":1,"base_version":1,"rule":{"from":"*","to":"*","action":{"deny":1}}})", "cannot"},
      {R"({"op":"bus_rule_set","id":1,"base_version":1,"rule":{"from":"*","to":"*","action":{"deny":null,"ask":null}}})",
       "cannot"},
      {R"({"op":"bus_rule_set","id":1,"base_version":1,"rule":{"from":"*","to":"*","action":"Deny"}})", "cannot"},
      {R"({"op":"bus_system","id":1,"to":"mb-abc123","template":"status","level":"urgent"})", "read"},
      {R"({"op":"bus_system","id":1,"to":"mb-abc123","template":"status","level":3})", "cannot"},
      {R"({"op":"bus_gates_set","id":1,"base_version":1,"gates":{"internal":"allow","internal_stone":"ask","outbound":"deny","inbound":"allow"}})",
       "cannot"},
      {R"({"op":"bus_gates_set","id":1,"base_version":1,"gates":{"internal":null,"internal_stone":"ask","outbound":"deny","inbound":"allow","inbound_stone":"allow"}})",
       "cannot"},
      {R"({"op":"list","id":1,"x":)" + deep + "}", "read"},
      {R"({"op":"list","id":1,"x":)" + deeper + "}", "drop"},
      {R"({"op":"list","id":1} x)", "drop"},
      {R"({"op":"list","op":"list","id":1})", "drop"},
      {R"({"op":"list","id":1.0})", "drop"},
      {R"({"op":"LI\u0053T","id":2})", "cannot"},
      {R"({"op":"\u006cist","id":2})", "read"},
      {"", "drop"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_pair(c.text), c.want) << c.text;

  // The escaped op is refused by its decoded text.
  EXPECT_EQ(show(authz::authorize_upstream(SessionRole::ReadOnly, true, control(R"({"op":"LI\u0053T","id":2})"))),
            "refuse 2 hub 1.2.2 cannot authorize request `LIST`");
  // Only the kind byte: dropped from a read-only session, forwarded from a read-write one.
  EXPECT_EQ(show(authz::authorize_upstream(SessionRole::ReadOnly, true, control(""))), "drop");
  EXPECT_EQ(show(authz::authorize_upstream(SessionRole::ReadWrite, true, control(""))), "forward");
}

// Small edits that move a text across the reader's edges.
std::string mutate(const std::string& text, std::mt19937_64& rng) {
  static const std::array<std::string_view, 24> kTokens = {
      "\"", "{", "}", "[", "]", ",", ":", " ", "null", "true", "-1", "1.0", "1e3", "0",
      "18446744073709551616", "\"op\"", "\"id\"", "\"x\"", "\\u0041", "\\", "\"access\":\"rw\"",
      "\"list\"", "\xff", "\n"};
  std::string out = text;
  const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 6) {
    case 0:
      if (!out.empty()) out.erase(pick(out.size()), 1);
      break;
    case 1: out.insert(pick(out.size() + 1), kTokens[pick(kTokens.size())]); break;
    case 2:
      if (!out.empty()) out.replace(pick(out.size()), 1, kTokens[pick(kTokens.size())]);
      break;
    case 3: {
      const std::size_t from = pick(out.size() + 1);
      const std::size_t len = pick(out.size() - from + 1);
      out.insert(pick(out.size() + 1), out.substr(from, len));
      break;
    }
    case 4: out.resize(pick(out.size() + 1)); break;
    default:
      for (char& c : out) {
        if (c >= 'a' && c <= 'z' && rng() % 4 == 0) c = static_cast<char>(c - 'a' + 'A');
      }
  }
  return out;
}

// Edits that keep the text JSON: a member removed, added, renamed or given
// another value, an element removed, added or replaced, the op replaced.
std::string mutate_tree(const std::string& text, std::mt19937_64& rng) {
  using Json = nlohmann::ordered_json;
  static const std::vector<Json> kValues = [] {
    std::vector<Json> out;
    for (const char* v : {"null", "true", "false", "-1", "1.0", "1e3", "0", "7", "18446744073709551615",
                          "4294967296", "\"\"", "\"x\"", "\"" SID "\"", "\"rw\"", "\"ro\"", "[]", "{}",
                          "[[\"a\",\"b\"]]", "[[\"a\",1]]", "{\"a\":\"b\"}", "{\"deny\":null}", "\"urgent\"",
                          "[\"" SID "\"]"})
      out.push_back(Json::parse(v));
    return out;
  }();
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_structured() || doc.empty()) return mutate(text, rng);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The message itself, or now and then a container inside it.
  Json* at = &doc;
  while (rng() % 3 == 0) {
    std::vector<Json*> inner;
    for (auto& child : *at)
      if (child.is_structured() && !child.empty()) inner.push_back(&child);
    if (inner.empty()) break;
    at = inner[pick(inner.size())];
  }
  const auto value = [&] { return kValues[pick(kValues.size())]; };
  if (at->is_object()) {
    std::vector<std::string> keys;
    for (auto it = at->begin(); it != at->end(); ++it) keys.push_back(it.key());
    const std::string key = keys[pick(keys.size())];
    switch (rng() % 5) {
      case 0: at->erase(key); break;
      case 1: (*at)[key] = value(); break;
      case 2: (*at)["extra"] = value(); break;
      case 3: {
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        Json moved = (*at)[key];
        at->erase(key);
        (*at)[upper] = std::move(moved);
        break;
      }
      default: {
        const auto& ops = ombrel_proto::kRequestOps;
        (*at)["op"] = std::string(ops[pick(ops.size())]);
      }
    }
  } else {
    switch (rng() % 3) {
      case 0: at->erase(pick(at->size())); break;
      case 1: (*at)[pick(at->size())] = value(); break;
      default: at->push_back(value());
    }
  }
  return doc.dump();
}

TEST(CodecRequestCorpus, RowsAndTheirMutationsGetTheRunnersVerdict) {
  std::vector<std::string> seeds = row_texts();
  ASSERT_GT(seeds.size(), 200u) << "the runner's request rows were not found";
  seeds.push_back(R"({"op":"attach","id":3,"session_id":")" SID R"(","label":"web","kind":"browser","access":"rw"})");
  seeds.push_back(R"({"op":"attach","id":3,"session_id":")" SID R"(","label":"web","kind":"browser","access":"ro"})");
  seeds.push_back(R"({"op":"kill","id":18446744073709551615,"session_id":")" SID R"("})");

  std::mt19937_64 rng(0x5eed0031);
  std::map<std::string, std::size_t> tally;
  std::size_t checked = 0;
  for (const auto& seed : seeds) {
    std::string text = seed;
    for (int i = 0; i <= 24; ++i) {
      const std::string got = judge_pair(text);
      ++tally[got];
      ++checked;
      if (got != "read" && got != "cannot" && got != "drop") ADD_FAILURE() << text << " → " << got;
      // Mostly fresh edits of the seed, sometimes an edit of the last edit.
      const std::string& base = rng() % 3 == 0 ? text : seed;
      text = rng() % 3 == 0 ? mutate(base, rng) : mutate_tree(base, rng);
    }
  }
  // Every outcome is well represented, so the pairing was put to the test.
  EXPECT_GT(tally["read"], checked / 40) << checked;
  EXPECT_GT(tally["cannot"], checked / 20) << checked;
  EXPECT_GT(tally["drop"], checked / 20) << checked;
  EXPECT_EQ(tally["read"] + tally["cannot"] + tally["drop"], checked);
}

}  // namespace
