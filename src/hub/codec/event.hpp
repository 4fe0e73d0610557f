// The hub's reader of the runner's events: the JSON of one Event frame (the
// bytes after the kind byte) read whole into an `Event`, whatever its kind,
// so that the attention tracker can act on "unread" and drop the rest.
//
// An event is an object tagged by "ev" (the tag anywhere among the members,
// its value a string: no kind positions) or an array whose first element is
// the kind. The other members wait in a buffer until the whole object has
// been read, then the kind's members are read from it with the kind's field
// table. The rules are the JSON kit's (proto/json_fields.hpp): unknown
// members skipped, also twice; a known member or "ev" given twice refused;
// absent members checked after the object, in declared order; in the array
// form a missing member that has a default takes it, while a missing
// required member, "actor" or "code" fails with the number of elements
// present. Names (state, view kind and access, direction) are a string or an
// object of exactly one member holding null or {}. One JSON value, at most
// 127 levels deep, with nothing but whitespace after it.
//
// An event whose "ev" comes first, as the runner writes it, is read straight
// from its text (no buffer); should that refuse it, it is read again the
// buffered way, which alone words failures. Both give the same result.
//
// The reader keeps no state between calls (its buffers are per thread and
// reused): the same bytes always give the same result, and any number of
// reads may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "hub/codec/bus_message.hpp"
#include "hub/codec/bus_state.hpp"
#include "hub/codec/failures.hpp"
#include "proto/event.hpp"
#include "proto/json_fields.hpp"
#include "proto/views.hpp"

namespace ombrel_hub_engine::codec {

using ombrel_config_common::Uuid;
// The name lists are the runner's, in the runner's order.
using ombrel_proto::BusDirection;
using ombrel_proto::EventKind;
using ombrel_proto::kEventNames;
using ombrel_proto::SessionActivity;
using ombrel_proto::Size;
using ombrel_proto::ViewAccess;
using ombrel_proto::ViewInfo;
using ombrel_proto::ViewKind;


struct BusDenied {
  std::uint64_t at_ms = 0;
  std::string from;
  std::string to;
  BusDirection direction = BusDirection::Internal;
  std::string reason;
  std::uint32_t count = 0;
  friend bool operator==(const BusDenied&, const BusDenied&) = default;
};

// One event; beside each member what an absent one holds (required: the
// read fails).
struct Event {
  struct Status {
    Uuid session_id;                       // required
    SessionActivity state{};               // required
    std::optional<std::string> actor;      // none (its array element must stand)
    bool starting = false;                 // false
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Exit {
    Uuid session_id;
    std::optional<std::int32_t> code;      // none (its array element must stand)
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  struct Title {
    Uuid session_id;
    std::string title;                     // required
    friend bool operator==(const Title&, const Title&) = default;
  };
  struct Presence {
    Uuid session_id;
    std::vector<ViewInfo> views;           // required
    Size effective_size;                   // required
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct ResizeApplied {
    Uuid session_id;
    Size effective_size;                   // required
    friend bool operator==(const ResizeApplied&, const ResizeApplied&) = default;
  };
  struct SeqGap {
    Uuid session_id;
    std::uint64_t expected = 0;            // required
    std::uint64_t got = 0;                 // required
    friend bool operator==(const SeqGap&, const SeqGap&) = default;
  };
  struct CursorVisibility {
    Uuid session_id;
    bool visible = false;                  // required
    friend bool operator==(const CursorVisibility&, const CursorVisibility&) = default;
  };
  struct Mute {
    Uuid session_id;
    bool muted = false;                    // required
    friend bool operator==(const Mute&, const Mute&) = default;
  };
  struct Unread {
    Uuid session_id;
    bool unread = false;                   // required
    std::uint64_t unread_since = 0;        // 0
    std::uint64_t now_ms = 0;              // 0
    bool quiet = false;                    // false
    friend bool operator==(const Unread&, const Unread&) = default;
  };
  struct Activity {
    Uuid session_id;
    std::uint64_t last_ts = 0;             // required
    std::uint64_t now_ms = 0;              // 0
    friend bool operator==(const Activity&, const Activity&) = default;
  };
  struct Context {
    Uuid session_id;
    std::uint64_t used_tokens = 0;         // required; the rest 0, empty or none
    std::uint64_t window_tokens = 0;
    std::uint64_t at = 0;
    std::string model;
    std::string window_source;
    std::uint64_t compact_tokens = 0;
    std::uint64_t cache_at_ms = 0;
    std::uint32_t cache_ttl_s = 0;
    std::uint64_t now_ms = 0;
    std::optional<std::uint8_t> compact_at_percent;
    std::string compact_at_source;
    std::optional<std::uint32_t> bg_tasks;
    std::optional<std::uint32_t> agents;
    std::optional<std::uint32_t> forks;
    friend bool operator==(const Context&, const Context&) = default;
  };
  struct Bell {
    Uuid session_id;
    friend bool operator==(const Bell&, const Bell&) = default;
  };
  struct Notify {
    Uuid session_id;
    std::string text;                      // required
    friend bool operator==(const Notify&, const Notify&) = default;
  };
  struct BusState {
    codec::BusState state;                 // required
    friend bool operator==(const BusState&, const BusState&) = default;
  };
  struct BusMessage {
    codec::BusMessage message;             // required
    friend bool operator==(const BusMessage&, const BusMessage&) = default;
  };
  struct BusDenied {
    codec::BusDenied denied;               // required
    friend bool operator==(const BusDenied&, const BusDenied&) = default;
  };

  // In the order of EventKind and kEventNames.
  using Value = std::variant<Status, Exit, Title, Presence, ResizeApplied, SeqGap,
                             CursorVisibility, Mute, Unread, Activity, Context, Bell, Notify,
                             BusState, BusMessage, BusDenied>;
  static_assert(std::variant_size_v<Value> == ombrel_proto::kEventKinds);

  // Starts as a Status: a nested kind with member initialisers cannot be
  // default-built by the variant while Event is still being declared.
  Value value = Status{};

  EventKind kind() const { return static_cast<EventKind>(value.index()); }
  friend bool operator==(const Event&, const Event&) = default;
};

// The members of each kind, in the order of EventKind; and the records inside.
extern const std::array<json::RecordShape, ombrel_proto::kEventKinds> kEventShapes;
extern const json::RecordShape kSizeShape;
extern const json::RecordShape kViewInfoShape;
extern const json::RecordShape kBusDeniedShape;

// Reads the JSON of one Event frame.
Decoded<Event> read_event(std::string_view json_text);
// The same read with every member buffered before the kind's are read: the
// reference that read_event follows, and the path that words its failures.
Decoded<Event> read_event_buffered(std::string_view json_text);

json::Status read_value(json::Source& src, Size& out);
json::Status read_value(json::Source& src, ViewInfo& out);
json::Status read_value(json::Source& src, BusDenied& out);

}  // namespace ombrel_hub_engine::codec
