/*
 * Reads the bus view and the records nested in it from JSON by table: a record has a field list, a
 * shape that names it for failure texts, and a read_value overload that hands the shape to
 * json::read_record. A whole view enters through the BusState overload, whose fields lead on to
 * the mailboxes, asks and providers. The rows of a table also fix the array form, so moving a row
 * changes what an array means.
 */
#include "hub/codec/bus_state.hpp"

namespace ombrel_hub_engine::codec {

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kUrgentFields[] = {
    field<&BusUrgent::from>("from"),
    field<&BusUrgent::from_name>("from_name"),
    field<&BusUrgent::at_ms>("at_ms"),
};

// An array that stops after id, name and kind fails at position 4: session_id at 3 may be absent,
// so online is the first required member found missing.
constexpr json::FieldDesc kMailboxFields[] = {
    field<&BusMailbox::id>("id"),
    field<&BusMailbox::name>("name"),
    field<&BusMailbox::kind>("kind"),
    field<&BusMailbox::session_id>("session_id", Presence::OptionalTail),
    field<&BusMailbox::online>("online"),
    field<&BusMailbox::offline_since_ms>("offline_since_ms", Presence::OptionalTail),
    field<&BusMailbox::expires_at_ms>("expires_at_ms", Presence::OptionalTail),
    field<&BusMailbox::permanent>("permanent"),
    field<&BusMailbox::queued>("queued"),
    field<&BusMailbox::urgent>("urgent", Presence::OptionalTail),
    field<&BusMailbox::cannot_send>("cannot_send", Presence::OptionalTail),
};

constexpr json::FieldDesc kProviderFields[] = {
    field<&BusProvider::id>("id"),
    field<&BusProvider::name>("name"),
    field<&BusProvider::description>("description", Presence::Defaulted),
    field<&BusProvider::max_per_hour>("max_per_hour", Presence::Defaulted),
    field<&BusProvider::connected>("connected", Presence::OptionalTail),
    field<&BusProvider::replaced_at_ms>("replaced_at_ms", Presence::OptionalTail),
};

constexpr json::FieldDesc kStateFields[] = {
    field<&BusState::mailboxes>("mailboxes"),
    field<&BusState::asks>("asks", Presence::Defaulted),
    field<&BusState::queue_max>("queue_max"),
    field<&BusState::providers>("providers", Presence::Defaulted),
};

}  // namespace

// The header declares these shapes extern, which gives the constexpr definitions external linkage.
constexpr json::RecordShape kBusUrgentShape{"struct", "BusUrgent", kUrgentFields};
constexpr json::RecordShape kBusMailboxShape{"struct", "BusMailbox", kMailboxFields};
constexpr json::RecordShape kBusProviderShape{"struct", "BusProvider", kProviderFields};
constexpr json::RecordShape kBusStateShape{"struct", "BusState", kStateFields};

json::Status read_value(json::Source& src, BusUrgent& out) {
  return json::read_record(src, kBusUrgentShape, out);
}
json::Status read_value(json::Source& src, BusMailbox& out) {
  return json::read_record(src, kBusMailboxShape, out);
}
json::Status read_value(json::Source& src, BusProvider& out) {
  return json::read_record(src, kBusProviderShape, out);
}
json::Status read_value(json::Source& src, BusState& out) {
  return json::read_record(src, kBusStateShape, out);
}

}  // namespace ombrel_hub_engine::codec
