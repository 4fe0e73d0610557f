// The bus's saved state (Registry) and its JSON value: the mailboxes, the
// queued and pending messages, the open questions, the naming version, the
// user's log, the retired addresses and the held lines.
//
// Written form: an object whose keys come out sorted through the value tree:
//   {"asks","host","lines"?,"mailboxes","names_v","pending"?,"queues","retired"}
//   "lines" and "pending" only when they hold a key.
// Read: "mailboxes" is required, the others default to empty (names_v to 0);
// also the array of the eight fields in the order mailboxes, queues, pending,
// asks, names_v, host, retired, lines. Everything is read in one piece here;
// dropping unreadable queued, pending and ask items one by one before this
// read is the bus file's business (store.hpp).
//
// The bus model keeps the working state that is never saved beside these
// fields; the operations on them (turns, sweep, held lines, retired
// addresses) belong to the model too.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "runner/bus/ask.hpp"
#include "runner/bus/held.hpp"
#include "runner/bus/mailbox.hpp"
#include "runner/bus/queued.hpp"

namespace ombrel_runner::bus::model {

// The naming version every registry the system makes or loads carries.
inline constexpr std::uint32_t kNamesVersion = 3;

struct Registry {
  std::vector<Mailbox> mailboxes;
  Queues queues;
  PendingLists pending;
  std::vector<Ask> asks;
  std::uint32_t names_v = 0;
  std::vector<BusMessage> host;  // the user's log, oldest first
  RetiredMap retired;
  HeldLines lines;
  friend bool operator==(const Registry&, const Registry&) = default;
};

// An empty registry as the bus starts it: nothing held, naming version 3.
Registry new_registry();

extern const json::RecordShape kRegistry;  // "struct Registry", 8 fields

json::Status read_value(json::Source& src, Registry& out);
nlohmann::json to_value(const Registry& registry);

}  // namespace ombrel_runner::bus::model
