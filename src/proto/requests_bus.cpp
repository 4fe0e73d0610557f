// Bus requests of clients: bus_list, bus_cancel, bus_remove, bus_system,
// bus_mail_set, set_session_mail and the three connected-provider requests;
// and the rules, gates and ask decisions: bus_ask_decide, bus_rule_set,
// bus_rule_remove and bus_gates_set.
//
// Level fields read leniently: absent or null is none, any string is a level
// ("norm" for an unknown name), any other type does not decode.
// "set_session_mail" reads its session id as a plain string, so that a text
// that is no UUID is refused with its reason rather than as an undecodable
// request.
#include <fmt/format.h>

#include "proto/request_decoders.hpp"

namespace ombrel_proto {

// Meant to be called after decoding, which accepts any string here. On failure the same text is
// examined a second time to find the reason for the message.
json::Result<SessionId> Request::SetSessionMail::session() const {
  if (auto parsed = Uuid::parse(session_id)) return *parsed;
  return std::unexpected(
      json::custom(fmt::format("UUID parsing failed: {}", json::uuid_failure_reason(session_id))));
}

namespace detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

// In each of these tables the order of the rows is the order of values in the array form, so
// moving or inserting a row changes what clients must send. The quoted text is the JSON key.
constexpr json::FieldDesc kBusList[] = {field<&R::BusList::id>("id")};
constexpr json::FieldDesc kBusCancel[] = {
    field<&R::BusCancel::id>("id"),
    field<&R::BusCancel::msg_id>("msg_id"),
};
constexpr json::FieldDesc kBusRemove[] = {
    field<&R::BusRemove::id>("id"),
    field<&R::BusRemove::mailbox>("mailbox"),
};
// The decision is not marked as one that may be left out, so a request without it does not decode;
// the struct's initial Deny does not stand in for a missing answer.
constexpr json::FieldDesc kBusAskDecide[] = {
    field<&R::BusAskDecide::id>("id"),
    field<&R::BusAskDecide::ask_id>("ask_id"),
    field<&R::BusAskDecide::decision>("decision"),
};
// The key is "template", while the member has a trailing underscore because the bare word is a C++
// keyword. The level goes through its own reader, and `["bus_system",1,"a","t"]` leaves it none.
constexpr json::FieldDesc kBusSystem[] = {
    field<&R::BusSystem::id>("id"),
    field<&R::BusSystem::to>("to"),
    field<&R::BusSystem::template_>("template"),
    field<&R::BusSystem::level, &read_lenient_level>("level", Presence::OptionalTail),
};
constexpr json::FieldDesc kBusRuleSet[] = {
    field<&R::BusRuleSet::id>("id"),
    field<&R::BusRuleSet::base_version>("base_version"),
    field<&R::BusRuleSet::rule>("rule"),
};
constexpr json::FieldDesc kBusRuleRemove[] = {
    field<&R::BusRuleRemove::id>("id"),
    field<&R::BusRuleRemove::base_version>("base_version"),
    field<&R::BusRuleRemove::rule_id>("rule_id"),
};
constexpr json::FieldDesc kBusGatesSet[] = {
    field<&R::BusGatesSet::id>("id"),
    field<&R::BusGatesSet::base_version>("base_version"),
    field<&R::BusGatesSet::gates>("gates"),
};
// Like the rule and gate changes, this has the base version straight after the id:
// `["bus_mail_set",4,9,true]` is id 4, based on version 9, enabled.
constexpr json::FieldDesc kBusMailSet[] = {
    field<&R::BusMailSet::id>("id"),
    field<&R::BusMailSet::base_version>("base_version"),
    field<&R::BusMailSet::enabled>("enabled"),
};
// Leaving `enabled` out and sending false differ: none clears the session's own switch, false sets
// it to off. `["set_session_mail",3,"abc"]` decodes, and the bad id shows up when session() is
// called.
constexpr json::FieldDesc kSetSessionMail[] = {
    field<&R::SetSessionMail::id>("id"),
    field<&R::SetSessionMail::session_id>("session_id"),
    field<&R::SetSessionMail::enabled>("enabled", Presence::OptionalTail),
};
// `["bus_provider_add",1,"x"]` decodes with an empty description and no limit. In the array form a
// limit can be given only with a description before it, as values go by place.
constexpr json::FieldDesc kBusProviderAdd[] = {
    field<&R::BusProviderAdd::id>("id"),
    field<&R::BusProviderAdd::name>("name"),
    field<&R::BusProviderAdd::description>("description", Presence::Defaulted),
    field<&R::BusProviderAdd::max_per_hour>("max_per_hour", Presence::OptionalTail),
};
// One table for each struct V that has an `id` and a `name`. It is a template because the member
// pointers differ from struct to struct even where the keys are the same.
template <class V>
constexpr json::FieldDesc kNameOnly[] = {
    field<&V::id>("id"),
    field<&V::name>("name"),
};

}  // namespace

// The struct named in each case decides which alternative the Request holds, and so what its
// kind() returns; `kind` itself is not stored. The case label, the struct and the table must
// therefore agree.
json::Result<Request> decode_bus_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::BusList: return read_variant<R::BusList>(rest, variant_shape("Request::BusList", kBusList));
    case RequestKind::BusCancel:
      return read_variant<R::BusCancel>(rest, variant_shape("Request::BusCancel", kBusCancel));
    case RequestKind::BusRemove:
      return read_variant<R::BusRemove>(rest, variant_shape("Request::BusRemove", kBusRemove));
    case RequestKind::BusAskDecide:
      return read_variant<R::BusAskDecide>(rest, variant_shape("Request::BusAskDecide", kBusAskDecide));
    case RequestKind::BusSystem:
      return read_variant<R::BusSystem>(rest, variant_shape("Request::BusSystem", kBusSystem));
    case RequestKind::BusRuleSet:
      return read_variant<R::BusRuleSet>(rest, variant_shape("Request::BusRuleSet", kBusRuleSet));
    case RequestKind::BusRuleRemove:
      return read_variant<R::BusRuleRemove>(rest, variant_shape("Request::BusRuleRemove", kBusRuleRemove));
    case RequestKind::BusGatesSet:
      return read_variant<R::BusGatesSet>(rest, variant_shape("Request::BusGatesSet", kBusGatesSet));
    case RequestKind::BusMailSet:
      return read_variant<R::BusMailSet>(rest, variant_shape("Request::BusMailSet", kBusMailSet));
    case RequestKind::SetSessionMail:
      return read_variant<R::SetSessionMail>(rest, variant_shape("Request::SetSessionMail", kSetSessionMail));
    case RequestKind::BusProviderAdd:
      return read_variant<R::BusProviderAdd>(rest, variant_shape("Request::BusProviderAdd", kBusProviderAdd));
    // This case and the next read the same two keys, so the struct is all that keeps a renewal
    // apart from a removal.
    case RequestKind::BusProviderRenew:
      return read_variant<R::BusProviderRenew>(
          rest, variant_shape("Request::BusProviderRenew", kNameOnly<R::BusProviderRenew>));
    case RequestKind::BusProviderRemove:
      return read_variant<R::BusProviderRemove>(
          rest, variant_shape("Request::BusProviderRemove", kNameOnly<R::BusProviderRemove>));
    // Reached when a row of the op table pairs this decoder with a kind of another group, which
    // the compile-time order check does not notice.
    default: return std::unexpected(json::custom("not a bus request"));
  }
}

}  // namespace detail

}  // namespace ombrel_proto
