// The hub's reader of one message of the user's bus log (`BusMessage`, the
// member "message" of a "bus_message" event) with its delivery state
// (`BusMessageStatus`).
//
// A message is an object of nine members in any order, or an array of them
// in the order below ("re" may be null there but must stand). A status is an
// object tagged by "kind" (the tag anywhere, also as the kind's position
// 0–6), or an array whose first element is the kind. Names match exactly;
// members of other names are skipped, a known member given twice fails.
//
// The hub keeps nothing of a message: the reading only decides whether the
// event holding it is readable. Read from buffered content (the event's
// members wait in a buffer until its kind is known).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hub/codec/failures.hpp"
#include "proto/json_fields.hpp"

namespace ombrel_hub_engine::codec {

struct BusMessageStatus {
  struct Delivered {
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  struct Queued {
    std::optional<std::uint64_t> expires_at_ms;  // absent or null: no expiry
    friend bool operator==(const Queued&, const Queued&) = default;
  };
  struct Taken {
    friend bool operator==(const Taken&, const Taken&) = default;
  };
  struct Canceled {
    friend bool operator==(const Canceled&, const Canceled&) = default;
  };
  struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Held {
    friend bool operator==(const Held&, const Held&) = default;
  };
  struct Failed {
    std::string reason;  // required
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // In the order of kBusMessageStatusKinds.
  using Value = std::variant<Delivered, Queued, Taken, Canceled, Expired, Held, Failed>;
  Value value;
  friend bool operator==(const BusMessageStatus&, const BusMessageStatus&) = default;
};

// The "kind" names; a kind's position is its number.
inline constexpr std::array<std::string_view, 7> kBusMessageStatusKinds = {
    "delivered", "queued", "taken", "canceled", "expired", "held", "failed"};

struct BusMessage {
  std::string msg_id;
  std::uint64_t at_ms = 0;
  std::string from;
  std::string from_name;
  std::string to;
  std::string to_name;
  std::string text;
  std::optional<std::string> re;  // absent or null: answers nothing
  BusMessageStatus status;
  friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

extern const json::RecordShape kBusMessageShape;
extern const json::RecordShape kBusMessageQueuedShape;
extern const json::RecordShape kBusMessageFailedShape;

// Read one buffered value; a failure's text names what was wrong.
json::Status read_value(json::Source& src, BusMessageStatus& out);
json::Status read_value(json::Source& src, BusMessage& out);

}  // namespace ombrel_hub_engine::codec
