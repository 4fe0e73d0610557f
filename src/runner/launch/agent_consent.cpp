/*
 * Reads and writes consent records and the map that holds them by agent name, with one field table
 * driving the reading of a record.
 */
#include "runner/launch/agent_consent.hpp"

#include "runner/json_helpers.hpp"

namespace ombrel_runner::consent {

namespace {

using json::field;
using json::Presence;

// The order here is also the element order of the array form, so a new field belongs at the end,
// and in write() too.
constexpr json::FieldDesc kAgentConsentFields[] = {
    field<&AgentConsent::on>("on", Presence::Defaulted),
    field<&AgentConsent::at_ms>("at_ms", Presence::Defaulted),
    field<&AgentConsent::scope>("scope", Presence::Defaulted),
    field<&AgentConsent::text_version>("text_version", Presence::Defaulted),
    field<&AgentConsent::by>("by", Presence::Defaulted),
};

}  // namespace

const json::RecordShape kAgentConsent{"struct", "AgentConsent", kAgentConsentFields};

json::Status read_value(json::Source& src, AgentConsent& out) { return json::read_record(src, kAgentConsent, out); }

json::Status read_agents(json::Source& src, AgentConsents& out) {
  // ReadValue reaches the AgentConsent overload above through argument-dependent lookup, as both
  // share a namespace.
  return stored::read_map(src, out, stored::ReadValue{});
}

void write(json::Writer& w, const AgentConsent& c) {
  w.begin_object()
      .boolean("on", c.on)
      .i64("at_ms", c.at_ms)
      .str("scope", c.scope)
      .str("text_version", c.text_version)
      .str("by", c.by)
      .end_object();
}

void write_agents(json::Writer& w, const AgentConsents& agents) {
  w.begin_object();
  // std::map iterates in key order, which gives the sorted names without a separate sort.
  for (const auto& [name, consent] : agents) {
    w.key(name);
    write(w, consent);
  }
  w.end_object();
}

}  // namespace ombrel_runner::consent
