/*
 * Builds a snapshot of the bus by copying the registry into wire types, reading it without
 * changing it. Waiting counts and urgent briefs are kept apart from the mailboxes and are joined
 * in here by mailbox id.
 */
#include "runner/bus/model/view.hpp"

#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/deliver.hpp"

namespace ombrel_runner::bus::model {

ombrel_proto::BusState state(const Registry& r) {
  ombrel_proto::BusState out;
  out.mailboxes.reserve(r.mailboxes.size());
  for (const auto& m : r.mailboxes) {
    ombrel_proto::BusMailbox v;
    v.id = m.id;
    v.name = m.name;
    v.kind = m.kind;
    v.session_id = m.session;
    v.offline_since_ms = m.offline_since;
    v.expires_at_ms = expires_at_ms(m);
    v.permanent = m.retention.kind == ombrel_proto::Retention::Kind::Permanent;
    v.queued = static_cast<std::uint32_t>(queued(r, m.id));
    // Without a brief the urgent field stays unset.
    if (auto b = r.briefs.find(m.id); b != r.briefs.end()) {
      v.urgent = ombrel_proto::BusUrgent{b->second.from, b->second.from_name, b->second.at};
    }
    v.cannot_send = m.cannot_send;
    out.mailboxes.push_back(std::move(v));
  }
  for (const auto& a : r.asks) out.asks.push_back(ask_wire(r, a));
  out.queue_max = r.limits.queue_max;
  for (const auto& p : r.providers) {
    ombrel_proto::BusProvider v;
    v.id = p.id;
    v.name = p.name;
    v.description = p.description;
    v.max_per_hour = p.max_per_hour;
    // A program provider has no connection, so the field stays unset for it, which differs from
    // false: a connected provider whose link is not up.
    if (p.link != Provider::Program) v.connected = p.link == Provider::Up;
    v.replaced_at_ms = p.replaced_at_ms;
    out.providers.push_back(std::move(v));
  }
  return out;
}

}  // namespace ombrel_runner::bus::model
