// A message waiting in a mailbox's queue (Queued), its retry state (Retry),
// and a message in the hands of a session's plugin link (Pending), as the bus
// file keeps them.
//
// Written forms (keys come out sorted through the file's value tree):
//   Queued   {"at","chain"?,"coming_up"?,"from","id","level"?,"quiet"?,"retry"?,"text"}
//            chain only when it names a party, quiet and coming_up only when
//            true, retry only when one of its fields is not 0 (then all three),
//            level only when not "norm"
//   Retry    {"not_before","refused","since"}
//   Pending  {"owner","q","since","stage","whole"?}   whole only when true
// Read forms: objects in any key order, or arrays of the fields in declared
// order whose optional fields may be left off the end. A stored level reads
// leniently: "lo", "hi" and "urg" by name, every other text "norm".
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "runner/bus/mailbox.hpp"

namespace ombrel_runner::bus::model {

using ombrel_proto::Sender;
using ombrel_proto::Via;

struct Retry {
  std::uint32_t refused = 0;     // times the message came back
  std::uint64_t not_before = 0;  // not offered again before (ms)
  std::uint64_t since = 0;       // the first return (ms)
  bool is_zero() const { return refused == 0 && not_before == 0 && since == 0; }
  friend bool operator==(const Retry&, const Retry&) = default;
};

struct Queued {
  std::string id;
  Sender from;
  std::string text;
  std::uint64_t at = 0;
  Chain chain;
  bool quiet = false;
  Retry retry;
  BusLevel level = BusLevel::norm;
  bool coming_up = false;
  friend bool operator==(const Queued&, const Queued&) = default;
};

struct Pending {
  Queued q;
  Via stage = Via::Sent;
  std::uint64_t since = 0;  // when it entered its stage (ms)
  std::string owner;        // the key of the link that holds it
  bool whole = false;       // went out whole, not in short form
  friend bool operator==(const Pending&, const Pending&) = default;
};

// Per mailbox address, in queue order.
using Queues = std::map<std::string, std::vector<Queued>>;
using PendingLists = std::map<std::string, std::vector<Pending>>;

extern const json::RecordShape kRetry;    // "struct Retry", 3 fields
extern const json::RecordShape kQueued;   // "struct Queued", 9 fields
extern const json::RecordShape kPending;  // "struct Pending", 5 fields

json::Status read_value(json::Source& src, Retry& out);
json::Status read_value(json::Source& src, Queued& out);
json::Status read_value(json::Source& src, Pending& out);
// A stored level: a string, leniently; any other type does not read.
json::Status read_level(json::Source& src, BusLevel& out);
// {mailbox: [item, ...]}: the first item that fails fails the whole value.
json::Status read_queues(json::Source& src, Queues& out);
json::Status read_pending(json::Source& src, PendingLists& out);

nlohmann::json to_value(const Retry& retry);
nlohmann::json to_value(const Queued& queued);
nlohmann::json to_value(const Pending& pending);

}  // namespace ombrel_runner::bus::model
