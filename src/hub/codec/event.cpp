/*
 * Reads one runner event from JSON text into an Event, choosing the kind by the "ev" tag.
 * read_event lets leading_kind look for the tag in first place; if it is there, the kind's reader
 * runs directly over the text with a table that starts with "ev". Otherwise, or when that attempt
 * fails, read_event_buffered sets the members aside, learns the kind and reads them with the plain
 * table. Both paths share the readers in kKindReaders and index the parallel tables by the tag's
 * position in kEventNames, so a new kind has to be entered at the same position in each of them.
 */
#include "hub/codec/event.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace ombrel_hub_engine::codec {

namespace {

using json::field;
using json::Presence;
using E = Event;

// ---- value readers beyond the kit's ----

constexpr json::EnumShape kActivityNames{"SessionActivity", ombrel_proto::kSessionActivityNames};
constexpr json::EnumShape kDirectionNames{"BusDirection", ombrel_proto::kBusDirectionNames};

// Shape is a template argument so that each use is a plain function that a field table can name.
// The index found in the name list is cast to Enum, so the list must follow the enumerators'
// order.
template <const json::EnumShape& Shape, class Enum>
json::Status read_name(json::Source& src, Enum& out) {
  auto index = json::read_unit_enum(src, Shape);
  if (!index) return std::unexpected(index.error());
  out = static_cast<Enum>(*index);
  return {};
}

// An exit code: an i32, or null for none.
json::Status read_exit_code(json::Source& src, std::optional<std::int32_t>& out) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  // Null is handled before the number reader is tried. It still has to be consumed, or the source
  // would stay in front of it.
  if (*k == json::Kind::Null) {
    out.reset();
    return src.read_null("unit");
  }
  // The range makes the cast below lossless: 2147483647 is kept, 2147483648 is refused.
  auto v = json::read_signed(src, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), "i32");
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::int32_t>(*v);
  return {};
}

// ---- records inside events ----

// Size and ViewInfo are the runner's records (proto's), so argument-dependent
// lookup does not find their readers here: the fields name them.
json::Status read_size(json::Source& src, Size& out) { return read_value(src, out); }
json::Status read_views(json::Source& src, std::vector<ViewInfo>& out) {
  // The lambda picks the ViewInfo reader: read_value is an overload set, so its bare name does not
  // say which function to pass.
  return json::read_array(src, out, [](json::Source& s, ViewInfo& v) { return read_value(s, v); });
}

constexpr json::FieldDesc kSizeFields[] = {
    field<&Size::cols>("cols"),
    field<&Size::rows>("rows"),
};
constexpr json::FieldDesc kViewInfoFields[] = {
    field<&ViewInfo::view_id>("view_id"),
    field<&ViewInfo::label>("label"),
    field<&ViewInfo::kind>("kind"),
    field<&ViewInfo::access>("access"),
    field<&ViewInfo::size, &read_size>("size"),
    field<&ViewInfo::is_size_owner>("is_size_owner"),
};
// These are the members of the inner record; the event that carries it has its own table,
// kBusDeniedEventFields.
constexpr json::FieldDesc kBusDeniedFields[] = {
    field<&BusDenied::at_ms>("at_ms"),
    field<&BusDenied::from>("from"),
    field<&BusDenied::to>("to"),
    field<&BusDenied::direction, &read_name<kDirectionNames, BusDirection>>("direction"),
    field<&BusDenied::reason>("reason"),
    field<&BusDenied::count>("count"),
};

// ---- the members of each kind, in declared order ----

constexpr json::FieldDesc kStatusFields[] = {
    field<&E::Status::session_id>("session_id"),
    field<&E::Status::state, &read_name<kActivityNames, SessionActivity>>("state"),
    field<&E::Status::actor>("actor", Presence::Optional),
    field<&E::Status::starting>("starting", Presence::Defaulted),
};
// With Presence::Optional, an array of just the kind and session_id fails, while a null third
// element reads as no code. In an object, code may simply be left out.
constexpr json::FieldDesc kExitFields[] = {
    field<&E::Exit::session_id>("session_id"),
    field<&E::Exit::code, &read_exit_code>("code", Presence::Optional),
};
constexpr json::FieldDesc kTitleFields[] = {
    field<&E::Title::session_id>("session_id"),
    field<&E::Title::title>("title"),
};
constexpr json::FieldDesc kPresenceFields[] = {
    field<&E::Presence::session_id>("session_id"),
    field<&E::Presence::views, &read_views>("views"),
    field<&E::Presence::effective_size, &read_size>("effective_size"),
};
constexpr json::FieldDesc kResizeAppliedFields[] = {
    field<&E::ResizeApplied::session_id>("session_id"),
    field<&E::ResizeApplied::effective_size, &read_size>("effective_size"),
};
constexpr json::FieldDesc kSeqGapFields[] = {
    field<&E::SeqGap::session_id>("session_id"),
    field<&E::SeqGap::expected>("expected"),
    field<&E::SeqGap::got>("got"),
};
constexpr json::FieldDesc kCursorVisibilityFields[] = {
    field<&E::CursorVisibility::session_id>("session_id"),
    field<&E::CursorVisibility::visible>("visible"),
};
constexpr json::FieldDesc kMuteFields[] = {
    field<&E::Mute::session_id>("session_id"),
    field<&E::Mute::muted>("muted"),
};
// An array of the kind, a session_id and true is complete: unread_since and now_ms stay 0 and
// quiet stays false.
constexpr json::FieldDesc kUnreadFields[] = {
    field<&E::Unread::session_id>("session_id"),
    field<&E::Unread::unread>("unread"),
    field<&E::Unread::unread_since>("unread_since", Presence::Defaulted),
    field<&E::Unread::now_ms>("now_ms", Presence::Defaulted),
    field<&E::Unread::quiet>("quiet", Presence::Defaulted),
};
constexpr json::FieldDesc kActivityFields[] = {
    field<&E::Activity::session_id>("session_id"),
    field<&E::Activity::last_ts>("last_ts"),
    field<&E::Activity::now_ms>("now_ms", Presence::Defaulted),
};
// Only the first two members are required. The std::optional ones keep "not given" apart from a
// given 0, which the defaulted numbers cannot do. A new member belongs at the end, as an earlier
// place would shift the meaning of the array elements after it.
constexpr json::FieldDesc kContextFields[] = {
    field<&E::Context::session_id>("session_id"),
    field<&E::Context::used_tokens>("used_tokens"),
    field<&E::Context::window_tokens>("window_tokens", Presence::Defaulted),
    field<&E::Context::at>("at", Presence::Defaulted),
    field<&E::Context::model>("model", Presence::Defaulted),
    field<&E::Context::window_source>("window_source", Presence::Defaulted),
    field<&E::Context::compact_tokens>("compact_tokens", Presence::Defaulted),
    field<&E::Context::cache_at_ms>("cache_at_ms", Presence::Defaulted),
    field<&E::Context::cache_ttl_s>("cache_ttl_s", Presence::Defaulted),
    field<&E::Context::now_ms>("now_ms", Presence::Defaulted),
    field<&E::Context::compact_at_percent>("compact_at_percent", Presence::OptionalTail),
    field<&E::Context::compact_at_source>("compact_at_source", Presence::Defaulted),
    field<&E::Context::bg_tasks>("bg_tasks", Presence::OptionalTail),
    field<&E::Context::agents>("agents", Presence::OptionalTail),
    field<&E::Context::forks>("forks", Presence::OptionalTail),
};
constexpr json::FieldDesc kBellFields[] = {
    field<&E::Bell::session_id>("session_id"),
};
constexpr json::FieldDesc kNotifyFields[] = {
    field<&E::Notify::session_id>("session_id"),
    field<&E::Notify::text>("text"),
};
constexpr json::FieldDesc kBusStateFields[] = {
    field<&E::BusState::state>("state"),
};
constexpr json::FieldDesc kBusMessageFields[] = {
    field<&E::BusMessage::message>("message"),
};
constexpr json::FieldDesc kBusDeniedEventFields[] = {
    field<&E::BusDenied::denied>("denied"),
};

// "ev" names the kind by its name only; a number is an invalid type.
constexpr json::TaggedShape kEventTag{"ev", "Event", kEventNames, {}, /*by_position=*/false};

template <class K>
json::Status read_kind(json::Source& members, const json::RecordShape& shape, Event& out) {
  // Read in place (emplace<K>() is not offered: see Event::value).
  out.value = K{};
  // The assignment above makes std::get<K> valid and gives absent members their starting values,
  // whatever kind out held before.
  return json::read_record(members, shape, std::get<K>(out.value));
}

using KindReader = json::Status (*)(json::Source&, const json::RecordShape&, Event&);
// Entry i must belong to the same kind as entry i of kEventNames, kEventShapes and
// kTagFirstShapes. A shape's type does not say which record it describes, so a reader paired with
// another kind's table would still compile.
constexpr KindReader kKindReaders[] = {
    &read_kind<E::Status>,   &read_kind<E::Exit>,          &read_kind<E::Title>,
    &read_kind<E::Presence>, &read_kind<E::ResizeApplied>, &read_kind<E::SeqGap>,
    &read_kind<E::CursorVisibility>, &read_kind<E::Mute>,  &read_kind<E::Unread>,
    &read_kind<E::Activity>, &read_kind<E::Context>,       &read_kind<E::Bell>,
    &read_kind<E::Notify>,   &read_kind<E::BusState>,      &read_kind<E::BusMessage>,
    &read_kind<E::BusDenied>,
};
// Checks the count alone; two swapped entries would pass.
static_assert(std::size(kKindReaders) == std::variant_size_v<Event::Value>);

// ---- the direct path ----
//
// The runner writes "ev" first. Such an event is read straight from its text
// with the kind's table led by "ev" itself: its first occurrence is passed
// over (it was read already) and a second one is a duplicate. The text path
// is stricter than the buffered one in a few corners (a name's payload {},
// a kind given by its position), never laxer, so what it reads is what the
// buffered path would read; anything it refuses is read again on the
// buffered path, which gives the failure's text.

json::Status pass_tag(json::Source& src, void*) { return src.skip(); }

// Builds the table at compile time by putting "ev" before a copy of the kind's rows: the two rows
// of kExitFields become ev, session_id, code. Taking the array by reference keeps N known.
template <std::size_t N>
constexpr std::array<json::FieldDesc, N + 1> tag_first(const json::FieldDesc (&fields)[N]) {
  std::array<json::FieldDesc, N + 1> out{};
  out[0] = json::FieldDesc{"ev", Presence::Defaulted, &pass_tag};
  for (std::size_t i = 0; i < N; ++i) out[i + 1] = fields[i];
  return out;
}

// These arrays need static storage, because the shapes below are built from spans over them.
constexpr auto kStatusTagFirst = tag_first(kStatusFields);
constexpr auto kExitTagFirst = tag_first(kExitFields);
constexpr auto kTitleTagFirst = tag_first(kTitleFields);
constexpr auto kPresenceTagFirst = tag_first(kPresenceFields);
constexpr auto kResizeAppliedTagFirst = tag_first(kResizeAppliedFields);
constexpr auto kSeqGapTagFirst = tag_first(kSeqGapFields);
constexpr auto kCursorVisibilityTagFirst = tag_first(kCursorVisibilityFields);
constexpr auto kMuteTagFirst = tag_first(kMuteFields);
constexpr auto kUnreadTagFirst = tag_first(kUnreadFields);
constexpr auto kActivityTagFirst = tag_first(kActivityFields);
constexpr auto kContextTagFirst = tag_first(kContextFields);
constexpr auto kBellTagFirst = tag_first(kBellFields);
constexpr auto kNotifyTagFirst = tag_first(kNotifyFields);
constexpr auto kBusStateTagFirst = tag_first(kBusStateFields);
constexpr auto kBusMessageTagFirst = tag_first(kBusMessageFields);
constexpr auto kBusDeniedTagFirst = tag_first(kBusDeniedEventFields);

constexpr json::RecordShape variant(std::string_view name, std::span<const json::FieldDesc> f) {
  return json::RecordShape{"struct variant", name, f};
}

}  // namespace

constexpr json::RecordShape kSizeShape{"struct", "Size", kSizeFields};
constexpr json::RecordShape kViewInfoShape{"struct", "ViewInfo", kViewInfoFields};
constexpr json::RecordShape kBusDeniedShape{"struct", "BusDenied", kBusDeniedFields};

// Indexed by kind on the buffered path. The array type fixes the size, but the order has to be
// kept by hand to match Event::Value.
constexpr std::array<json::RecordShape, ombrel_proto::kEventKinds> kEventShapes = {
    variant("Event::Status", kStatusFields),
    variant("Event::Exit", kExitFields),
    variant("Event::Title", kTitleFields),
    variant("Event::Presence", kPresenceFields),
    variant("Event::ResizeApplied", kResizeAppliedFields),
    variant("Event::SeqGap", kSeqGapFields),
    variant("Event::CursorVisibility", kCursorVisibilityFields),
    variant("Event::Mute", kMuteFields),
    variant("Event::Unread", kUnreadFields),
    variant("Event::Activity", kActivityFields),
    variant("Event::Context", kContextFields),
    variant("Event::Bell", kBellFields),
    variant("Event::Notify", kNotifyFields),
    variant("Event::BusState", kBusStateFields),
    variant("Event::BusMessage", kBusMessageFields),
    variant("Event::BusDenied", kBusDeniedEventFields),
};

namespace {

// The direct path's shapes; their names are those of kEventShapes (a failure
// on this path is never shown).
constexpr std::array<json::RecordShape, ombrel_proto::kEventKinds> kTagFirstShapes = {
    variant("Event::Status", kStatusTagFirst),
    variant("Event::Exit", kExitTagFirst),
    variant("Event::Title", kTitleTagFirst),
    variant("Event::Presence", kPresenceTagFirst),
    variant("Event::ResizeApplied", kResizeAppliedTagFirst),
    variant("Event::SeqGap", kSeqGapTagFirst),
    variant("Event::CursorVisibility", kCursorVisibilityTagFirst),
    variant("Event::Mute", kMuteTagFirst),
    variant("Event::Unread", kUnreadTagFirst),
    variant("Event::Activity", kActivityTagFirst),
    variant("Event::Context", kContextTagFirst),
    variant("Event::Bell", kBellTagFirst),
    variant("Event::Notify", kNotifyTagFirst),
    variant("Event::BusState", kBusStateTagFirst),
    variant("Event::BusMessage", kBusMessageTagFirst),
    variant("Event::BusDenied", kBusDeniedTagFirst),
};

// The kind of an object whose first member is "ev" with a known name.
std::optional<std::size_t> leading_kind(std::string_view text) {
  // This source is used for looking only; read_event opens a new one, so its read starts again at
  // the beginning of the text.
  json::TextSource src(text);
  auto k = src.peek();
  // An event in array form stops here and goes to the buffered path.
  if (!k || *k != json::Kind::Object || !src.begin_object()) return std::nullopt;
  auto key = src.next_key();
  // Three cases give up here: the key could not be read, the object is empty, or the first member
  // is another one. The order of the tests matters, as each dereference relies on the test before
  // it.
  if (!key || !*key || **key != "ev") return std::nullopt;
  auto name = src.read_string("a string");
  if (!name) return std::nullopt;
  for (std::size_t i = 0; i < kEventNames.size(); ++i)
    if (kEventNames[i] == *name) return i;
  // A name not in the list is not judged here; the buffered path reads it again and words the
  // failure.
  return std::nullopt;
}

}  // namespace

json::Status read_value(json::Source& src, Size& out) {
  return json::read_record(src, kSizeShape, out);
}
json::Status read_value(json::Source& src, ViewInfo& out) {
  return json::read_record(src, kViewInfoShape, out);
}
json::Status read_value(json::Source& src, BusDenied& out) {
  return json::read_record(src, kBusDeniedShape, out);
}

Decoded<Event> read_event(std::string_view json_text) {
  if (auto kind = leading_kind(json_text)) {
    Decoded<Event> out{std::in_place};
    json::TextSource src(json_text);
    // finish runs only after the members were read, and both must succeed. Otherwise out, perhaps
    // partly filled, is dropped and the text is read anew from its start, so a refused event costs
    // a second read.
    if (kKindReaders[*kind](src, kTagFirstShapes[*kind], *out) && src.finish()) return out;
  }
  return read_event_buffered(json_text);
}

Decoded<Event> read_event_buffered(std::string_view json_text) {
  // The members other than "ev" wait here until the kind is known; the
  // buffer is reused from event to event.
  thread_local json::Content members;
  json::TextSource src(json_text);
  // index is the tag's position in kEventNames and selects both the reader and its table below.
  auto index = json::read_tagged(src, kEventTag, members);
  if (!index) return std::unexpected(index.error());
  json::ContentSource member_src(members);
  Decoded<Event> out{std::in_place};
  if (auto s = kKindReaders[*index](member_src, kEventShapes[*index], *out); !s) {
    // The error arose while reading the buffer; it is passed through src, which read the text
    // itself and has already gone past the members.
    return std::unexpected(src.at_value_end(s.error()));
  }
  // This check comes last, so a bad member is reported before text that follows the event.
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ombrel_hub_engine::codec
