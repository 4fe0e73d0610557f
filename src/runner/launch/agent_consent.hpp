// The user's consent to connect an agent kind to the message bus, kept in
// the runner settings file under "agents": {"claude": {...}, "codex": {...}}.
//
// Written: every record with all five members in the order on, at_ms, scope,
// text_version, by; the names in byte order (pretty in the file, compact in
// the runner_settings reply).
// Read: an object (members in any order, each optional with its default,
// unknown ones skipped) or an array of up to five elements in that order. A
// name given twice keeps the later record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_runner::consent {

namespace json = ombrel_proto::json;

struct AgentConsent {
  bool on = false;           // connected (false: withdrawn)
  std::int64_t at_ms = 0;    // when the user decided
  std::string scope;         // the fingerprint of what the agent is given
  std::string text_version;  // the consent text the user saw
  std::string by;            // who recorded the decision
  friend bool operator==(const AgentConsent&, const AgentConsent&) = default;
};
// By agent name ("claude", "codex"), in byte order.
using AgentConsents = std::map<std::string, AgentConsent>;

extern const json::RecordShape kAgentConsent;  // "struct AgentConsent", no count text

json::Status read_value(json::Source& src, AgentConsent& out);
json::Status read_agents(json::Source& src, AgentConsents& out);

void write(json::Writer& w, const AgentConsent& consent);
void write_agents(json::Writer& w, const AgentConsents& agents);

}  // namespace ombrel_runner::consent
