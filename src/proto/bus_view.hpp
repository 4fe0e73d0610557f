// The message bus as clients see it: the view (BusState) with its mailboxes,
// asks and providers, one message of the user's bus log (BusMessage) with its
// delivery status, and one refusal (BusDenied). Plain values; the bus builds
// them from its registry and the writers below give their compact JSON,
// members in declared order.
//
// The view's text is a pure function of the value: the same value always
// gives the same bytes, so the bus can compare texts to tell whether anything
// changed. The bus file keeps BusMessage records too, through its own sorted
// value tree; kBusMessageStatusNames are the status kinds both forms use.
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

#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_proto {

// The urgent message waiting for a mailbox's session.
struct BusUrgent {
  std::string from;
  std::string from_name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const BusUrgent&, const BusUrgent&) = default;
};

// One mailbox of an agent session. "online" is written as true exactly when
// there is no offline time.
struct BusMailbox {
  std::string id;
  std::string name;
  std::string kind;                              // copied from the stored mailbox
  std::optional<SessionId> session_id;           // left out when none
  std::optional<std::uint64_t> offline_since_ms; // left out when none
  std::optional<std::uint64_t> expires_at_ms;    // left out when none (kept for good)
  bool permanent = false;
  std::uint32_t queued = 0;
  std::optional<BusUrgent> urgent;               // left out when none
  std::optional<std::string> cannot_send;        // left out when none

  bool online() const { return !offline_since_ms.has_value(); }
  friend bool operator==(const BusMailbox&, const BusMailbox&) = default;
};

// One question waiting for the user.
struct BusAsk {
  // Start a session of a type in a folder.
  struct Spawn {
    std::string session_type;
    std::string cwd;
    std::string why;  // left out when empty
    friend bool operator==(const Spawn&, const Spawn&) = default;
  };
  // End the asking session.
  struct EndSession {
    SessionId session_id;
    std::string why;  // left out when empty
    friend bool operator==(const EndSession&, const EndSession&) = default;
  };
  // Let a message through.
  struct Message {
    std::string to;
    std::string to_name;
    std::string text;
    bool from_provider = false;    // only when true
    bool no_always_allow = false;  // only when true
    friend bool operator==(const Message&, const Message&) = default;
  };

  std::string ask_id;
  std::string from;
  std::string from_name;
  std::uint64_t at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::variant<Spawn, EndSession, Message> what;
  friend bool operator==(const BusAsk&, const BusAsk&) = default;
};
// The "kind" names of BusAsk::what, in the variant's order.
inline constexpr std::array<std::string_view, 3> kBusAskKindNames = {"spawn", "end_session",
                                                                     "message"};

// One connected provider.
struct BusProvider {
  std::string id;
  std::string name;
  std::string description;  // left out when empty
  std::uint32_t max_per_hour = 0;
  std::optional<bool> connected;                // left out when unknown
  std::optional<std::uint64_t> replaced_at_ms;  // left out when none
  friend bool operator==(const BusProvider&, const BusProvider&) = default;
};

// The bus view.
struct BusState {
  std::vector<BusMailbox> mailboxes;
  std::vector<BusAsk> asks;
  std::uint32_t queue_max = 0;
  std::vector<BusProvider> providers;  // left out when empty
  friend bool operator==(const BusState&, const BusState&) = default;
};

// Where a message of the user's log stands: {"kind":"…", then the kind's
// own members}.
struct BusMessageStatus {
  enum class Kind : std::uint8_t { Delivered, Queued, Taken, Canceled, Expired, Held, Failed };
  struct Delivered { friend bool operator==(const Delivered&, const Delivered&) = default; };
  struct Queued {
    std::optional<std::uint64_t> expires_at_ms;  // left out when none
    friend bool operator==(const Queued&, const Queued&) = default;
  };
  struct Taken { friend bool operator==(const Taken&, const Taken&) = default; };
  struct Canceled { friend bool operator==(const Canceled&, const Canceled&) = default; };
  struct Expired { friend bool operator==(const Expired&, const Expired&) = default; };
  struct Held { friend bool operator==(const Held&, const Held&) = default; };
  struct Failed {
    std::string reason;  // always written, even when empty
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Value = std::variant<Delivered, Queued, Taken, Canceled, Expired, Held, Failed>;

  Value value;

  BusMessageStatus() = default;
  template <class K>
    requires std::is_constructible_v<Value, K&&>
  BusMessageStatus(K&& k) : value(std::forward<K>(k)) {}  // NOLINT: a status is its kind

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string_view name() const;
  friend bool operator==(const BusMessageStatus&, const BusMessageStatus&) = default;
};
// The "kind" names in declared order.
inline constexpr std::array<std::string_view, 7> kBusMessageStatusNames = {
    "delivered", "queued", "taken", "canceled", "expired", "held", "failed"};

// One message of the user's bus log.
struct BusMessage {
  std::string msg_id;
  std::uint64_t at_ms = 0;
  std::string from;  // "host" for the user
  std::string from_name;
  std::string to;
  std::string to_name;
  std::string text;
  std::optional<std::string> re;  // left out when none
  BusMessageStatus status;
  friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

// The direction of a refused message, in the names of the bus gates.
enum class BusDirection : std::uint8_t { Internal, Outbound, Inbound };
inline constexpr std::array<std::string_view, 3> kBusDirectionNames = {"internal", "outbound",
                                                                       "inbound"};
constexpr std::string_view wire_name(BusDirection d) {
  return kBusDirectionNames[static_cast<std::size_t>(d)];
}

// The bus refused messages: one record stands for `count` like refusals.
struct BusDenied {
  std::uint64_t at_ms = 0;
  std::string from;
  std::string to;
  BusDirection direction = BusDirection::Internal;
  std::string reason;
  std::uint32_t count = 0;
  friend bool operator==(const BusDenied&, const BusDenied&) = default;
};

void write_value(json::Writer& w, const BusUrgent& v);
void write_value(json::Writer& w, const BusMailbox& v);
void write_value(json::Writer& w, const BusAsk& v);
void write_value(json::Writer& w, const BusProvider& v);
void write_value(json::Writer& w, const BusState& v);
void write_value(json::Writer& w, const BusMessageStatus& v);
void write_value(json::Writer& w, const BusMessage& v);
void write_value(json::Writer& w, const BusDenied& v);

// The view's compact text, appended to `out`; gives the length appended.
std::size_t write_bus_state(std::string& out, const BusState& state);

}  // namespace ombrel_proto
