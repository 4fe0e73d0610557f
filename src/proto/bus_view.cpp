/*
 * Turns bus values into JSON by appending to a caller's string through a single json::Writer.
 * write_bus_state opens the writer, and the BusState overload walks down through mailboxes, asks
 * and providers. Each nested value writes one complete object at the place its parent has prepared
 * with a key or an open array. No state is kept between calls, so which members appear, and in
 * what order, depends on the value alone.
 */
#include "proto/bus_view.hpp"

namespace ombrel_proto {

// The variant's position picks the name, so alternatives and table entries have to move together:
// a Queued value has index 1 and gives "queued".
std::string_view BusMessageStatus::name() const { return kBusMessageStatusNames[value.index()]; }

void write_value(json::Writer& w, const BusUrgent& v) {
  w.begin_object()
      .str("from", v.from)
      .str("from_name", v.from_name)
      .u64("at_ms", v.at_ms)
      .end_object();
}

void write_value(json::Writer& w, const BusMailbox& v) {
  w.begin_object()
      .str("id", v.id)
      .str("name", v.name)
      .str("kind", v.kind)
      .opt_uuid("session_id", v.session_id)
      .boolean("online", v.online())
      .opt_u64("offline_since_ms", v.offline_since_ms)
      .opt_u64("expires_at_ms", v.expires_at_ms)
      .boolean("permanent", v.permanent)
      .u64("queued", v.queued);
  // The key is written inside the check because a key with no value after it would break the
  // object.
  if (v.urgent) {
    w.key("urgent");
    write_value(w, *v.urgent);
  }
  w.opt_str("cannot_send", v.cannot_send).end_object();
}

namespace {

// Adds the members that differ by kind to the object the BusAsk writer has already opened, so no
// overload here begins or ends one. A new alternative of the variant needs an overload too, or
// std::visit will not compile.
struct AskKindWriter {
  json::Writer& w;
  void operator()(const BusAsk::Spawn& k) const {
    w.str("session_type", k.session_type).str("cwd", k.cwd);
    if (!k.why.empty()) w.str("why", k.why);
  }
  void operator()(const BusAsk::EndSession& k) const {
    w.uuid("session_id", k.session_id);
    if (!k.why.empty()) w.str("why", k.why);
  }
  void operator()(const BusAsk::Message& k) const {
    w.str("to", k.to)
        .str("to_name", k.to_name)
        .str("text", k.text)
        .flag("from_provider", k.from_provider)
        .flag("no_always_allow", k.no_always_allow);
  }
};

}  // namespace

void write_value(json::Writer& w, const BusAsk& v) {
  // An EndSession ask has index 1 here and gets "end_session". The kinds in bus_items.hpp stand in
  // another order, message first, so the two name tables cannot replace each other.
  w.begin_object()
      .str("ask_id", v.ask_id)
      .str("from", v.from)
      .str("from_name", v.from_name)
      .u64("at_ms", v.at_ms)
      .u64("expires_at_ms", v.expires_at_ms)
      .str("kind", kBusAskKindNames[v.what.index()]);
  std::visit(AskKindWriter{w}, v.what);
  w.end_object();
}

void write_value(json::Writer& w, const BusProvider& v) {
  w.begin_object().str("id", v.id).str("name", v.name);
  if (!v.description.empty()) w.str("description", v.description);
  w.u64("max_per_hour", v.max_per_hour)
      .opt_bool("connected", v.connected)
      .opt_u64("replaced_at_ms", v.replaced_at_ms)
      .end_object();
}

void write_value(json::Writer& w, const BusState& v) {
  w.begin_object().key("mailboxes").begin_array();
  for (const auto& m : v.mailboxes) write_value(w, m);
  w.end_array().key("asks").begin_array();
  for (const auto& a : v.asks) write_value(w, a);
  w.end_array().u64("queue_max", v.queue_max);
  // Mailboxes and asks appear as [] when empty; providers loses its key instead.
  if (!v.providers.empty()) {
    w.key("providers").begin_array();
    for (const auto& p : v.providers) write_value(w, p);
    w.end_array();
  }
  w.end_object();
}

void write_value(json::Writer& w, const BusMessageStatus& v) {
  w.begin_object().str("kind", v.name());
  // The kinds not tested here have no members of their own, so a Taken status is just
  // {"kind":"taken"}.
  if (const auto* q = std::get_if<BusMessageStatus::Queued>(&v.value)) {
    w.opt_u64("expires_at_ms", q->expires_at_ms);
  } else if (const auto* f = std::get_if<BusMessageStatus::Failed>(&v.value)) {
    w.str("reason", f->reason);
  }
  w.end_object();
}

void write_value(json::Writer& w, const BusMessage& v) {
  w.begin_object()
      .str("msg_id", v.msg_id)
      .u64("at_ms", v.at_ms)
      .str("from", v.from)
      .str("from_name", v.from_name)
      .str("to", v.to)
      .str("to_name", v.to_name)
      .str("text", v.text)
      .opt_str("re", v.re)
      .key("status");
  write_value(w, v.status);
  w.end_object();
}

void write_value(json::Writer& w, const BusDenied& v) {
  w.begin_object()
      .u64("at_ms", v.at_ms)
      .str("from", v.from)
      .str("to", v.to)
      .str("direction", wire_name(v.direction))
      .str("reason", v.reason)
      .u64("count", v.count)
      .end_object();
}

std::size_t write_bus_state(std::string& out, const BusState& state) {
  // The string may already hold text: 10 bytes before and 210 after give 200.
  const std::size_t before = out.size();
  json::Writer w(out);
  write_value(w, state);
  return out.size() - before;
}

}  // namespace ombrel_proto
