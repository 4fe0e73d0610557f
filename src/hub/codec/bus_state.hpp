// The hub's reader of the bus view (`BusState`, the member "state" of a
// "bus_state" event) with its mailboxes (`BusMailbox`), their urgent message
// (`BusUrgent`) and the providers (`BusProvider`); the questions in "asks"
// are read by bus_ask.hpp.
//
// Each record is an object (members in any order, unknown ones skipped, a
// known one given twice refused, absent ones checked at the end in declared
// order) or an array of its members in declared order. A short array names
// the position of the first required member it lacks ("invalid length 4,
// expected struct BusMailbox with 11 elements" for a mailbox of three
// elements), a long one "invalid length {n}, expected {m} elements in
// sequence". The hub uses nothing of the view: the reading only decides
// whether the event is readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "hub/codec/bus_ask.hpp"
#include "hub/codec/failures.hpp"
#include "proto/json_fields.hpp"

namespace ombrel_hub_engine::codec {

// The urgent message waiting in a mailbox; all members required.
struct BusUrgent {
  std::string from;
  std::string from_name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const BusUrgent&, const BusUrgent&) = default;
};

struct BusMailbox {
  std::string id;                                        // any text
  std::string name;
  std::string kind;                                      // any text, no list checked
  std::optional<ombrel_config_common::Uuid> session_id;  // absent or null: none
  bool online = false;
  std::optional<std::uint64_t> offline_since_ms;
  std::optional<std::uint64_t> expires_at_ms;
  bool permanent = false;
  std::uint32_t queued = 0;
  std::optional<BusUrgent> urgent;  // one record, not a list
  std::optional<std::string> cannot_send;
  friend bool operator==(const BusMailbox&, const BusMailbox&) = default;
};

struct BusProvider {
  std::string id;
  std::string name;
  std::string description;         // absent: empty
  std::uint32_t max_per_hour = 0;  // absent: 0
  std::optional<bool> connected;   // true, false or none
  std::optional<std::uint64_t> replaced_at_ms;
  friend bool operator==(const BusProvider&, const BusProvider&) = default;
};

struct BusState {
  std::vector<BusMailbox> mailboxes;  // required
  std::vector<BusAsk> asks;           // absent: empty; null fails
  std::uint32_t queue_max = 0;        // required
  std::vector<BusProvider> providers; // absent: empty; null fails
  friend bool operator==(const BusState&, const BusState&) = default;
};

extern const json::RecordShape kBusUrgentShape;
extern const json::RecordShape kBusMailboxShape;
extern const json::RecordShape kBusProviderShape;
extern const json::RecordShape kBusStateShape;

// Read one buffered value; a failure's text names what was wrong.
json::Status read_value(json::Source& src, BusUrgent& out);
json::Status read_value(json::Source& src, BusMailbox& out);
json::Status read_value(json::Source& src, BusProvider& out);
json::Status read_value(json::Source& src, BusState& out);

}  // namespace ombrel_hub_engine::codec
