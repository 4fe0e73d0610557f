/*
 * Reads a question in two stages, because the members belonging to its kind can't be interpreted
 * until "kind" is known. The first stage writes the common members straight into the result and
 * sets the others aside in a buffer. The second finds the tag in that buffer, collects the
 * remaining members in another, and uses the kind's index to pick a reader and a shape. The names,
 * readers, shapes and variant alternatives must therefore all keep one order.
 */
#include "hub/codec/bus_ask.hpp"

#include <utility>

namespace ombrel_hub_engine::codec {

namespace {

using json::field;
using json::Presence;
using K = BusAskKind;

// `read_own_members` requires every entry here and does not look at a presence setting, so marking
// one as defaulted would not make it optional. Its bit mask has room for 64 entries.
constexpr json::FieldDesc kOwnFields[] = {
    field<&BusAsk::ask_id>("ask_id"),
    field<&BusAsk::from>("from"),
    field<&BusAsk::from_name>("from_name"),
    field<&BusAsk::at_ms>("at_ms"),
    field<&BusAsk::expires_at_ms>("expires_at_ms"),
};

constexpr json::FieldDesc kAskMessageFields[] = {
    field<&K::Message::to>("to"),
    field<&K::Message::to_name>("to_name"),
    field<&K::Message::text>("text"),
    field<&K::Message::from_provider>("from_provider", Presence::Defaulted),
    field<&K::Message::no_always_allow>("no_always_allow", Presence::Defaulted),
};
constexpr json::FieldDesc kSpawnFields[] = {
    field<&K::Spawn::session_type>("session_type"),
    field<&K::Spawn::cwd>("cwd"),
    field<&K::Spawn::why>("why", Presence::Defaulted),
};
constexpr json::FieldDesc kEndSessionFields[] = {
    field<&K::EndSession::session_id>("session_id"),
    field<&K::EndSession::why>("why", Presence::Defaulted),
};

constexpr json::TaggedShape kKindTag{"kind", "BusAskKind", kBusAskKinds, {}, /*by_position=*/true};

// Reads the own members of an object as they stand and puts every other
// member, in order and with repeats, into `aside` (an object).
json::Status read_own_members(json::Source& src, const json::RecordShape& own, void* record,
                              json::Content& aside) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k != json::Kind::Object) {
    auto u = src.describe_next();
    if (!u) return std::unexpected(u.error());
    return std::unexpected(json::invalid_type(*u, own.expecting()));
  }
  if (auto s = src.begin_object(); !s) return s;
  // The buffer is reused, and a read that failed midway leaves it partly filled, so it is emptied
  // first.
  aside.clear();
  aside.open_object();
  std::uint64_t seen = 0;
  for (;;) {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto index = json::match_field(own.fields, **key);
    if (!index) {
      // "kind" itself also lands here. The key goes in before its value, so that the buffer stays
      // a well-formed object.
      aside.add_key(**key);
      if (auto s = src.buffer(aside); !s) return s;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    // A repeat fails before its value is read, so the first value is not overwritten.
    if (seen & bit) return std::unexpected(json::duplicate_field(own.fields[*index].key));
    seen |= bit;
    if (auto s = own.fields[*index].read(src, record); !s) return s;
  }
  aside.close();
  // Absent members are reported in table order, not input order. With only "ask_id" and "from"
  // given, `seen` is binary 00011 and the first clear bit, 2, names "from_name".
  for (std::size_t i = 0; i < own.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i))) return std::unexpected(json::missing_field(own.fields[i].key));
  }
  return src.end_object();
}

template <class V>
json::Status read_kind(json::Source& members, const json::RecordShape& shape, BusAskKind& out) {
  // Filled separately and moved into `out` only on success, so a failure leaves the previous kind
  // in place.
  V v{};
  if (auto s = json::read_record(members, shape, v); !s) return s;
  out.value = std::move(v);
  return {};
}

using AskKindReader = json::Status (*)(json::Source&, const json::RecordShape&, BusAskKind&);
constexpr AskKindReader kAskKindReaders[] = {
    &read_kind<K::Message>,
    &read_kind<K::Spawn>,
    &read_kind<K::EndSession>,
};
// Checks the number of readers only; a wrong order would still compile.
static_assert(std::size(kAskKindReaders) == std::variant_size_v<K::Value>);

}  // namespace

constexpr json::RecordShape kBusAskShape{"struct", "BusAsk", kOwnFields};
constexpr std::array<json::RecordShape, 3> kBusAskKindShapes = {{
    {"struct variant", "BusAskKind::Message", kAskMessageFields},
    {"struct variant", "BusAskKind::Spawn", kSpawnFields},
    {"struct variant", "BusAskKind::EndSession", kEndSessionFields},
}};

json::Status read_value(json::Source& src, BusAsk& out) {
  // Members other than the own ones, then the kind's members once "kind" is
  // read; both buffers are reused from question to question.
  thread_local json::Content aside;
  thread_local json::Content members;
  // The own members go directly into `out`, so a later failure in the kind leaves it partly
  // updated.
  if (auto s = read_own_members(src, kBusAskShape, &out, aside); !s) return s;
  json::ContentSource aside_src(aside);
  auto index = json::read_tagged(aside_src, kKindTag, members);
  if (!index) return std::unexpected(index.error());
  json::ContentSource member_src(members);
  return kAskKindReaders[*index](member_src, kBusAskKindShapes[*index], out.kind);
}

}  // namespace ombrel_hub_engine::codec
