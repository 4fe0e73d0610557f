// A question to the user (Ask) as the bus file keeps it, and the user's bus
// log, whose entries are the BusMessage records clients see.
//
// Written forms (keys sorted through the file's value tree):
//   Ask         {"at","from","id","what"}   what: the AskWhat object
//   BusMessage  {"at_ms","from","from_name","msg_id","re"?,"status","text","to","to_name"}
//   status      {"expires_at_ms"?,"kind"} for "queued", {"kind","reason"} for
//               "failed", {"kind"} for the other five
// Read forms: objects in any key order or arrays in declared order (Ask: id,
// from, at, what). A status is tagged by "kind" (also as its array's first
// element); a state without fields ignores other keys.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "proto/bus_view.hpp"
#include "runner/bus/mailbox.hpp"

namespace ombrel_runner::bus::model {

using ombrel_proto::AskWhat;
using ombrel_proto::BusMessage;
using ombrel_proto::BusMessageStatus;

struct Ask {
  std::string id;    // the message's id, or "a-" and a UUID
  std::string from;  // the asking party's address
  std::uint64_t at = 0;
  AskWhat what;
  friend bool operator==(const Ask&, const Ask&) = default;
};

extern const json::RecordShape kAsk;         // "struct Ask", 4 fields
extern const json::RecordShape kBusMessage;  // "struct BusMessage", 9 fields

json::Status read_value(json::Source& src, Ask& out);
nlohmann::json to_value(const Ask& ask);

// The user's log: the entries' own reader and value form.
json::Status read_bus_message(json::Source& src, BusMessage& out);
json::Status read_bus_message_status(json::Source& src, BusMessageStatus& out);
json::Status read_user_log(json::Source& src, std::vector<BusMessage>& out);
nlohmann::json to_value(const BusMessage& message);
nlohmann::json to_value(const BusMessageStatus& status);

}  // namespace ombrel_runner::bus::model
