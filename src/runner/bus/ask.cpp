/*
 * Turns questions and the user's log entries from JSON into structs and back. Reading is driven by
 * field tables joined into record shapes, while writing is done by hand in the to_value functions,
 * so a changed field must be changed in both. A message's status is the special case: its tag is
 * read first, and the tag then picks which state's fields are read from the rest.
 */
#include "runner/bus/ask.hpp"

#include <nlohmann/json.hpp>

#include "runner/json_helpers.hpp"

namespace ombrel_runner::bus::model {

namespace {

using json::field;
using json::Presence;

// The order matters: a record written as an array is matched to the fields by position, so moving
// a line changes how such input is read.
constexpr json::FieldDesc kAskFields[] = {
    field<&Ask::id>("id"),
    field<&Ask::from>("from"),
    field<&Ask::at>("at"),
    field<&Ask::what>("what"),
};

constexpr json::FieldDesc kBusMessageFields[] = {
    field<&BusMessage::msg_id>("msg_id"),
    field<&BusMessage::at_ms>("at_ms"),
    field<&BusMessage::from>("from"),
    field<&BusMessage::from_name>("from_name"),
    field<&BusMessage::to>("to"),
    field<&BusMessage::to_name>("to_name"),
    field<&BusMessage::text>("text"),
    field<&BusMessage::re>("re"),
    field<&BusMessage::status, &read_bus_message_status>("status"),
};

using Status = BusMessageStatus;

// May be missing, to match the writer, which leaves the key out when the state has no expiry.
constexpr json::FieldDesc kQueuedStatusFields[] = {
    field<&Status::Queued::expires_at_ms>("expires_at_ms", Presence::OptionalTail),
};
constexpr json::FieldDesc kFailedStatusFields[] = {
    field<&Status::Failed::reason>("reason"),
};
const json::RecordShape kQueuedStatus{"struct variant", "BusMessageStatus::Queued", kQueuedStatusFields};
const json::RecordShape kFailedStatus{"struct variant", "BusMessageStatus::Failed", kFailedStatusFields};

constexpr json::TaggedShape kStatusShape{"kind", "BusMessageStatus", ombrel_proto::kBusMessageStatusNames};

// For states without fields. The output is set only after the rest was accepted, so a failed read
// leaves the earlier state in place.
template <class V>
json::Status read_unit_state(json::Source& rest, Status& out) {
  if (auto s = json::read_unit_variant(rest); !s) return s;
  out.value = V{};
  return {};
}

// Reads into a local value first, so a record that fails halfway does not leave a half-filled
// state in the output.
template <class V>
json::Status read_state(json::Source& rest, const json::RecordShape& shape, Status& out) {
  V v{};
  if (auto s = json::read_record(rest, shape, v); !s) return s;
  out.value = std::move(v);
  return {};
}

}  // namespace

const json::RecordShape kAsk{"struct", "Ask", kAskFields};
const json::RecordShape kBusMessage{"struct", "BusMessage", kBusMessageFields};

json::Status read_value(json::Source& src, Ask& out) { return json::read_record(src, kAsk, out); }

nlohmann::json to_value(const Ask& a) {
  return nlohmann::json{{"id", a.id}, {"from", a.from}, {"at", a.at}, {"what", ombrel_proto::to_value(a.what)}};
}

// Works in two steps because the state's type is known only once the tag is: read_tagged gives the
// tag's index and puts the remainder in `rest`, and a second source reads the fields from there.
// The index is cast straight to Kind, so the order of kBusMessageStatusNames must agree with the
// enumerators.
json::Status read_bus_message_status(json::Source& src, BusMessageStatus& out) {
  json::Content rest;
  auto index = json::read_tagged(src, kStatusShape, rest);
  if (!index) return std::unexpected(index.error());
  json::ContentSource fields(rest);
  json::Status s;
  switch (static_cast<Status::Kind>(*index)) {
    case Status::Kind::Delivered:
      s = read_unit_state<Status::Delivered>(fields, out);
      break;
    case Status::Kind::Queued:
      s = read_state<Status::Queued>(fields, kQueuedStatus, out);
      break;
    case Status::Kind::Taken:
      s = read_unit_state<Status::Taken>(fields, out);
      break;
    case Status::Kind::Canceled:
      s = read_unit_state<Status::Canceled>(fields, out);
      break;
    case Status::Kind::Expired:
      s = read_unit_state<Status::Expired>(fields, out);
      break;
    case Status::Kind::Held:
      s = read_unit_state<Status::Held>(fields, out);
      break;
    case Status::Kind::Failed:
      s = read_state<Status::Failed>(fields, kFailedStatus, out);
      break;
  }
  // The failure arose in the buffered rest, not in the caller's source, so it is passed through
  // that source before it is returned.
  if (!s) return std::unexpected(src.at_value_end(s.error()));
  return {};
}

json::Status read_bus_message(json::Source& src, BusMessage& out) { return json::read_record(src, kBusMessage, out); }

json::Status read_user_log(json::Source& src, std::vector<BusMessage>& out) {
  return json::read_array(src, out, &read_bus_message);
}

// Just Queued and Failed carry data of their own; for the others the object stays at "kind" alone.
nlohmann::json to_value(const BusMessageStatus& status) {
  nlohmann::json v{{"kind", std::string(status.name())}};
  if (const auto* q = std::get_if<Status::Queued>(&status.value)) {
    if (q->expires_at_ms) v["expires_at_ms"] = *q->expires_at_ms;
  } else if (const auto* f = std::get_if<Status::Failed>(&status.value)) {
    v["reason"] = f->reason;
  }
  return v;
}

nlohmann::json to_value(const BusMessage& m) {
  nlohmann::json v = nlohmann::json::object();
  v["msg_id"] = m.msg_id;
  v["at_ms"] = m.at_ms;
  v["from"] = m.from;
  v["from_name"] = m.from_name;
  v["to"] = m.to;
  v["to_name"] = m.to_name;
  v["text"] = m.text;
  // A message that answers no other has no "re" key at all, rather than a null one.
  if (m.re) v["re"] = *m.re;
  v["status"] = to_value(m.status);
  return v;
}

}  // namespace ombrel_runner::bus::model
