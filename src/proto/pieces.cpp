/*
 * Turns JSON input into bus levels, mailbox retention and the three settings records. The records
 * are described by tables that tie each JSON name to a struct member; read_record walks a table
 * and fills the struct. Level and retention have hand-written readers, because one forgives
 * unknown text and the other has a variant that carries a number. Errors go back to the caller as
 * the returned status.
 */
#include "proto/pieces.hpp"

namespace ombrel_proto {

namespace {
// The order must match BusLevel::Value, because parse turns an index into a value and name turns a
// value into an index: "hi" sits at 2 and hi is 2.
constexpr std::array<std::string_view, 4> kLevelNames = {"lo", "norm", "hi", "urg"};
}  // namespace

std::optional<BusLevel> BusLevel::parse(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == text) return BusLevel(static_cast<Value>(i));
  return std::nullopt;
}

// "norm" itself takes the fallback too, as do "HI" and the empty text, so this cannot report a
// misspelling; parse can.
BusLevel BusLevel::lenient(std::string_view text) {
  if (text == "lo") return lo;
  if (text == "hi") return hi;
  if (text == "urg") return urg;
  return norm;
}

std::string_view BusLevel::name() const { return kLevelNames[value]; }

json::Status read_lenient_level(json::Source& src, std::optional<BusLevel>& out) {
  // Looks at the kind without consuming the value, so that null and string can each go to their
  // own reader.
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::Null) {
    // Clears any level that out held before, so null does not leave an old one behind.
    out.reset();
    return src.read_null("unit");
  }
  auto text = src.read_string("a string");
  if (!text) return std::unexpected(text.error());
  out = BusLevel::lenient(*text);
  return {};
}

// Reads the variant name first, then a payload if there is one. {"hours": 5} matches index 0,
// enters the payload, reads 5 and closes the object in end_enum. out is assigned before end_enum,
// so it may already have changed when that last step fails; callers must check the status.
json::Status read_value(json::Source& src, Retention& out) {
  static constexpr json::EnumShape kShape{"Retention", kRetentionNames};
  auto head = src.read_enum_head();
  if (!head) return std::unexpected(head.error());
  auto index = json::match_variant(kShape, head->name);
  if (!index) return std::unexpected(src.at_value_end(index.error()));
  // The index follows kRetentionNames, so reordering those names would swap the two branches.
  if (*index == 0) {  // hours: carries its count
    // A bare "hours" has no count to read and is refused.
    if (!head->has_payload) {
      return std::unexpected(
          src.at_value_end(json::invalid_type(json::Unexpected::unit_variant(), "newtype variant")));
    }
    if (auto s = src.enter_payload(); !s) return s;
    std::uint32_t hours = 0;
    if (auto s = json::read_value(src, hours); !s) return s;
    out = Retention::of_hours(hours);
  } else {
    // The payload is optional here: "permanent" skips this step, {"permanent": null} goes through
    // it.
    if (head->has_payload) {
      if (auto s = src.enter_payload(); !s) return s;
      if (auto s = src.read_unit_payload(); !s) return s;
    }
    out = Retention::permanent();
  }
  return src.end_enum(*head);
}

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kBusGatesFields[] = {
    field<&BusGatesInput::internal>("internal"),
    field<&BusGatesInput::internal_stone>("internal_stone"),
    field<&BusGatesInput::outbound>("outbound"),
    field<&BusGatesInput::inbound>("inbound"),
    field<&BusGatesInput::inbound_stone>("inbound_stone"),
    field<&BusGatesInput::stone_internal>("stone_internal", Presence::OptionalTail),
};

// max_level names its own reader, so an unknown level text becomes norm instead of failing the
// whole rule.
constexpr json::FieldDesc kBusRuleFields[] = {
    field<&BusRuleInput::id>("id"),
    field<&BusRuleInput::from>("from"),
    field<&BusRuleInput::to>("to"),
    field<&BusRuleInput::action>("action"),
    field<&BusRuleInput::max_level, &read_lenient_level>("max_level", Presence::OptionalTail),
};

constexpr json::FieldDesc kSessionTypeFields[] = {
    field<&SessionTypeInput::id>("id"),
    field<&SessionTypeInput::label>("label"),
    field<&SessionTypeInput::program>("program"),
    field<&SessionTypeInput::args>("args"),
    field<&SessionTypeInput::resume_args>("resume_args"),
    field<&SessionTypeInput::enabled>("enabled"),
};

}  // namespace

// These three get external linkage from the extern declarations in the header; a const at
// namespace scope would otherwise be local to this source file.
const json::RecordShape kBusGatesInput{"struct", "BusGatesInput", kBusGatesFields};
const json::RecordShape kBusRuleInput{"struct", "BusRuleInput", kBusRuleFields};
const json::RecordShape kSessionTypeInput{"struct", "SessionTypeInput", kSessionTypeFields};

json::Status read_value(json::Source& src, BusGatesInput& out) {
  return json::read_record(src, kBusGatesInput, out);
}
json::Status read_value(json::Source& src, BusRuleInput& out) {
  return json::read_record(src, kBusRuleInput, out);
}
json::Status read_value(json::Source& src, SessionTypeInput& out) {
  return json::read_record(src, kSessionTypeInput, out);
}

}  // namespace ombrel_proto
