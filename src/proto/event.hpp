// Events: the runner's unprompted messages to its clients, one compact JSON
// object tagged by "ev". Thirteen kinds belong to one session and carry its
// "session_id" first; the three bus kinds carry the bus view, one message of
// the user's log, or one refusal.
//
//   write_event(out, Event::Exit{id, std::nullopt});
//   // {"ev":"exit","session_id":"6f9619ff-…","code":null}
//
// Each kind is a struct below with its members in the order they are written;
// presence rules sit beside the members. An event is written once and the
// same bytes go to every view that receives it. The writer never fails and
// gives the length it appended; fits_one_frame (reply.hpp) tells whether the
// text can be sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/bus_view.hpp"
#include "proto/pieces.hpp"
#include "proto/views.hpp"

namespace ombrel_proto {

enum class EventKind : std::uint8_t {
  Status, Exit, Title, Presence, ResizeApplied, SeqGap, CursorVisibility, Mute, Unread,
  Activity, Context, Bell, Notify, BusState, BusMessage, BusDenied,
};
inline constexpr std::size_t kEventKinds = 16;

// The "ev" names in declared order.
inline constexpr std::array<std::string_view, kEventKinds> kEventNames = {
    "status", "exit", "title", "presence", "resize_applied", "seq_gap", "cursor_visibility",
    "mute", "unread", "activity", "context", "bell", "notify", "bus_state", "bus_message",
    "bus_denied",
};

struct Event {
  struct Status {
    SessionId session_id;
    SessionActivity state = SessionActivity::Unknown;
    std::optional<std::string> actor;  // left out when none
    bool starting = false;             // only when true
  };
  struct Exit {
    SessionId session_id;
    std::optional<std::int32_t> code;  // null when the process gave none
  };
  struct Title {
    SessionId session_id;
    std::string title;
  };
  struct Presence {
    SessionId session_id;
    std::vector<ViewInfo> views;
    ::ombrel_proto::Size effective_size;
  };
  struct ResizeApplied {
    SessionId session_id;
    ::ombrel_proto::Size effective_size;
  };
  struct SeqGap {
    SessionId session_id;
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
  };
  struct CursorVisibility {
    SessionId session_id;
    bool visible = false;
  };
  struct Mute {
    SessionId session_id;
    bool muted = false;
  };
  struct Unread {
    SessionId session_id;
    bool unread = false;
    std::int64_t unread_since = 0;
    std::int64_t now_ms = 0;
    bool quiet = false;  // only when true
  };
  struct Activity {
    SessionId session_id;
    std::int64_t last_ts = 0;
    std::int64_t now_ms = 0;
  };
  struct Context {
    SessionId session_id;
    std::uint64_t used_tokens = 0;
    std::uint64_t window_tokens = 0;
    std::int64_t at = 0;
    std::string model;          // always, may be ""
    std::string window_source;  // always, may be ""
    std::uint64_t compact_tokens = 0;
    std::int64_t cache_at_ms = 0;
    std::uint32_t cache_ttl_s = 0;
    std::int64_t now_ms = 0;
    std::optional<std::uint8_t> compact_at_percent;  // left out when none
    std::string compact_at_source;                   // left out when empty
    std::optional<std::uint32_t> bg_tasks;           // left out when unknown
    std::optional<std::uint32_t> agents;             // left out when unknown
    std::optional<std::uint32_t> forks;              // left out when unknown
  };
  struct Bell {
    SessionId session_id;
  };
  struct Notify {
    SessionId session_id;
    std::string text;
  };
  struct BusState {
    ::ombrel_proto::BusState state;
  };
  struct BusMessage {
    ::ombrel_proto::BusMessage message;
  };
  struct BusDenied {
    ::ombrel_proto::BusDenied denied;
  };

  // In the order of EventKind.
  using Value = std::variant<Status, Exit, Title, Presence, ResizeApplied, SeqGap,
                             CursorVisibility, Mute, Unread, Activity, Context, Bell, Notify,
                             BusState, BusMessage, BusDenied>;
  static_assert(std::variant_size_v<Value> == kEventKinds);

  Value value;

  Event() = default;
  template <class K>
    requires std::is_constructible_v<Value, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Event>)
  Event(K&& kind) : value(std::forward<K>(kind)) {}  // NOLINT: an event is its kind

  EventKind kind() const { return static_cast<EventKind>(value.index()); }
  std::string_view name() const { return kEventNames[value.index()]; }
  // The session a session event belongs to; none for the bus kinds.
  std::optional<SessionId> session_id() const;
};

// Appends the event's compact JSON text to `out`; gives the length appended.
std::size_t write_event(std::string& out, const Event& event);
// The event's text on its own.
std::string event_text(const Event& event);

}  // namespace ombrel_proto
