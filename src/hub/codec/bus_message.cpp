/*
 * Decodes a bus message from a field table and its delivery status from a table of states. The
 * status reader buffers what stands beside the tag, turns the tag into an index, and lets that
 * row's function read the buffer into the matching variant alternative. The kind names, the rows
 * of `kStates` and the variant must share one order.
 */
#include "hub/codec/bus_message.hpp"

#include <utility>

namespace ombrel_hub_engine::codec {

namespace {

using json::field;
using json::Presence;
using S = BusMessageStatus;

constexpr json::FieldDesc kQueuedFields[] = {
    field<&S::Queued::expires_at_ms>("expires_at_ms", Presence::OptionalTail),
};
constexpr json::FieldDesc kFailedFields[] = {
    field<&S::Failed::reason>("reason"),
};

// The order of the entries is part of the format, since the array form of a message is read by
// position.
constexpr json::FieldDesc kMessageFields[] = {
    field<&BusMessage::msg_id>("msg_id"),
    field<&BusMessage::at_ms>("at_ms"),
    field<&BusMessage::from>("from"),
    field<&BusMessage::from_name>("from_name"),
    field<&BusMessage::to>("to"),
    field<&BusMessage::to_name>("to_name"),
    field<&BusMessage::text>("text"),
    field<&BusMessage::re>("re"),
    field<&BusMessage::status>("status"),
};

constexpr json::TaggedShape kStatusTag{"kind", "BusMessageStatus", kBusMessageStatusKinds, {},
                                       /*by_position=*/true};

// A state with members reads them from the buffered rest; one without takes
// nothing after its tag (an object's other members are skipped).
template <class K>
json::Status read_state(json::Source& rest, const json::RecordShape* shape, S& out) {
  K k{};
  // A null shape marks a state without members.
  auto s = shape ? json::read_record(rest, *shape, k) : json::read_unit_variant(rest);
  if (!s) return s;
  out.value = std::move(k);
  return {};
}

// Pairs a state's reader with the shape it needs, so the caller can treat all states alike.
struct StateRow {
  const json::RecordShape* shape;
  json::Status (*read)(json::Source&, const json::RecordShape*, S&);
};
// For "failed" the index is 6, which selects the last row and so requires "reason". The shapes are
// defined further down; only their addresses are used here.
const StateRow kStates[] = {
    {nullptr, &read_state<S::Delivered>},
    {&kBusMessageQueuedShape, &read_state<S::Queued>},
    {nullptr, &read_state<S::Taken>},
    {nullptr, &read_state<S::Canceled>},
    {nullptr, &read_state<S::Expired>},
    {nullptr, &read_state<S::Held>},
    {&kBusMessageFailedShape, &read_state<S::Failed>},
};
// Guards the count, not the order, of the rows.
static_assert(std::size(kStates) == std::variant_size_v<S::Value>);

}  // namespace

constexpr json::RecordShape kBusMessageShape{"struct", "BusMessage", kMessageFields};
constexpr json::RecordShape kBusMessageQueuedShape{"struct variant", "BusMessageStatus::Queued",
                                                   kQueuedFields};
constexpr json::RecordShape kBusMessageFailedShape{"struct variant", "BusMessageStatus::Failed",
                                                   kFailedFields};

json::Status read_value(json::Source& src, BusMessageStatus& out) {
  // The members beside "kind" wait here until the kind is known.
  thread_local json::Content rest;
  auto index = json::read_tagged(src, kStatusTag, rest);
  if (!index) return std::unexpected(index.error());
  // `members` reads out of `rest`, so the buffer must stay unchanged until the row's reader
  // returns.
  json::ContentSource members(rest);
  const StateRow& row = kStates[*index];
  return row.read(members, row.shape, out);
}

json::Status read_value(json::Source& src, BusMessage& out) {
  return json::read_record(src, kBusMessageShape, out);
}

}  // namespace ombrel_hub_engine::codec
