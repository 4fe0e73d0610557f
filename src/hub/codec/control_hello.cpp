/*
 * Turns the text of one control message into the variant alternative that its "op" names.
 * read_control_hello first has json::read_tagged find the kind and buffer the other members,
 * checks that the text ends there, then hands the buffer to read_kind with that kind's field
 * table. The kind travels as an index into kKindNames, so the name list and the switch must agree.
 * The first failure ends the read, and no partly filled message is returned.
 */
#include "hub/codec/control_hello.hpp"

#include <array>

#include "proto/json_content.hpp"
#include "proto/json_fields.hpp"
#include "proto/json_reader.hpp"

namespace ombrel_hub_engine::codec {

namespace {

using json::field;
using json::Presence;

// read_control_hello switches on the position in this list: "put_workspace" gives 1. The last kind
// is the switch's default, so a name added at the end needs a case of its own.
constexpr std::string_view kKindNames[] = {"hello", "put_workspace", "set_hub_exposure"};
constexpr json::TaggedShape kControlHelloShape{"op", "ControlHello", kKindNames, {}, /*by_position=*/false};

// Same order as Topic, since a position is cast to the enum: "pending" is at 1, which is
// Topic::Pending.
constexpr std::array<std::string_view, 3> kTopicNames = {"runners", "pending", "views"};

// A topic: its name, or its index in the name table.
json::Status read_topic(json::Source& src, Topic& out) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::Number) {
    // The largest index accepted is 2, the last name's, so the cast below yields a named topic.
    auto index = json::read_unsigned(src, kTopicNames.size() - 1, variant_index(kTopicNames.size()));
    if (!index) return std::unexpected(index.error());
    out = static_cast<Topic>(*index);
    return {};
  }
  auto name = src.read_string("a topic name or index");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < kTopicNames.size(); ++i) {
    if (kTopicNames[i] == *name) {
      out = static_cast<Topic>(i);
      return {};
    }
  }
  return std::unexpected(src.at_value_end(json::unknown_variant(*name, kTopicNames)));
}

json::Status read_topics(json::Source& src, std::vector<Topic>& out) {
  return json::read_array(src, out, read_topic);
}

constexpr json::FieldDesc kHelloFields[] = {
    field<&Hello::topics, &read_topics>("topics", Presence::Defaulted),
};
constexpr json::FieldDesc kPutWorkspaceFields[] = {
    field<&PutWorkspace::name>("name", Presence::Defaulted),
    field<&PutWorkspace::base_version>("base_version"),
    field<&PutWorkspace::workspace>("workspace"),
};
// The hub id keeps its place in the positional form; the flags may be left off.
constexpr json::FieldDesc kSetHubExposureFields[] = {
    field<&SetHubExposure::hub_id>("hub_id", Presence::Optional),
    field<&SetHubExposure::base_version>("base_version"),
    field<&SetHubExposure::allow_remote_runners>("allow_remote_runners", Presence::OptionalTail),
    field<&SetHubExposure::advertise>("advertise", Presence::OptionalTail),
};
const json::RecordShape kHelloRecord{"struct variant", "ControlHello::Hello", kHelloFields};
const json::RecordShape kPutWorkspaceRecord{"struct variant", "ControlHello::PutWorkspace", kPutWorkspaceFields};
const json::RecordShape kSetHubExposureRecord{"struct variant", "ControlHello::SetHubExposure",
                                              kSetHubExposureFields};

template <class V>
Decoded<ControlHello> read_kind(json::Source& rest, const json::RecordShape& shape) {
  // Built in place: moving a variant of optionals into the result trips a
  // false "may be used uninitialized" in g++ 12.
  Decoded<ControlHello> out(std::in_place, std::in_place_type<V>);
  // std::get cannot throw here, as out was built holding V.
  if (auto s = json::read_record(rest, shape, std::get<V>(*out)); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

Decoded<ControlHello> read_control_hello(std::string_view body) {
  // Each call has its own buffer: the reader keeps nothing between calls.
  json::TextSource src(body);
  json::Content rest;
  auto index = json::read_tagged(src, kControlHelloShape, rest);
  if (!index) return std::unexpected(index.error());
  // Text after the value is refused before the members are judged, so that failure wins over a bad
  // member.
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  json::ContentSource members(rest);
  switch (*index) {
    case 0: return read_kind<Hello>(members, kHelloRecord);
    case 1: return read_kind<PutWorkspace>(members, kPutWorkspaceRecord);
    default: return read_kind<SetHubExposure>(members, kSetHubExposureRecord);
  }
}

}  // namespace ombrel_hub_engine::codec
