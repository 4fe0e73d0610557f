// A mailbox of the message bus as the bus file keeps it: its address, label,
// kinds, conversation key, offline time, retention and recent turns.
//
// Written form (through the file's value tree, so keys come out sorted):
//   {"agent"?,"durable","id","kind","name","offline_since","retention","turns"?}
//   agent only when declared; offline_since always, null while online;
//   retention "permanent" or {"hours":n}; turns only when there are some.
// Read forms: the object in any key order (unknown keys skipped and gone at
// the next write), or the array of the eight fields in declared order, where
// agent and offline_since may be null and the turns may be left off the end
// (a short array names the first missing field other than agent). A turn is
// {"id","next"} or [id, chain]; its chain has no default.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proto/bus_items.hpp"
#include "proto/json_fields.hpp"
#include "proto/pieces.hpp"

namespace ombrel_runner::bus::model {

namespace json = ombrel_proto::json;
using ombrel_proto::BusLevel;
using ombrel_proto::Chain;
using ombrel_proto::Retention;
using ombrel_proto::SessionId;

// A delivered message's turn in the mailbox's session, with the chain the
// session's answers in that turn continue.
struct Turn {
  std::string id;
  Chain next;
  friend bool operator==(const Turn&, const Turn&) = default;
};

struct Mailbox {
  std::string id;                              // "mb-" and 6 characters; never changes
  std::string name;                            // label; may change, repeat or be empty
  std::string kind;                            // the session's kind ("claude", "codex", ...)
  std::optional<std::string> agent;            // the declared agent, when one is
  std::string durable;                         // the conversation's key, or "sid:" + 32 hex
  std::optional<std::uint64_t> offline_since;  // ms since the epoch; none while online
  Retention retention;
  std::vector<Turn> turns;  // oldest first

  // Working state of the bus model, never stored and cleared on reading.
  std::optional<SessionId> session;
  std::optional<std::string> cannot_send;
  bool mail_off = false;
  bool no_consent = false;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

extern const json::RecordShape kTurn;     // "struct Turn", 2 fields
extern const json::RecordShape kMailbox;  // "struct Mailbox", 8 fields

json::Status read_value(json::Source& src, Turn& out);
json::Status read_value(json::Source& src, Mailbox& out);

nlohmann::json to_value(const Turn& turn);
nlohmann::json to_value(const Mailbox& mailbox);
// "permanent" or {"hours": n}.
nlohmann::json to_value(const Retention& retention);

// When an offline mailbox is due to go: its offline time plus its hours of
// retention in milliseconds, in 64 bits and saturating at the largest time,
// so a stored time near the end of the range never wraps to the past. None
// while online and for a mailbox kept for good.
std::optional<std::uint64_t> expires_at_ms(const Mailbox& mailbox);

}  // namespace ombrel_runner::bus::model
