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
// Beside these fields the registry keeps working state that is never saved:
// reading leaves it empty, writing ignores it, and two registries compare
// equal when their saved fields do. The limits are handed in when the
// registry is made and set again after loading.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "runner/bus/ask.hpp"
#include "runner/bus/held.hpp"
#include "runner/bus/ids.hpp"
#include "runner/bus/mailbox.hpp"
#include "runner/bus/queued.hpp"

namespace ombrel_runner::bus::model {

// The naming version every registry the system makes or loads carries.
inline constexpr std::uint32_t kNamesVersion = 3;

// A message the bus took on its way: who wrote it, to whom, its chain, and
// whether it began a turn of its recipient.
struct SentNote {
  Sender from;
  std::string id;
  std::string to;
  Chain chain;
  std::uint64_t at = 0;
  bool delivered = false;
  friend bool operator==(const SentNote&, const SentNote&) = default;
};

// A provider party: an outside program on the bus, "pv-" and its name.
struct Provider {
  // How the bus reaches it.
  enum Link : std::uint8_t { Down = 0, Up = 1, Program = 2 };
  std::optional<std::uint64_t> replaced_at_ms;  // a newer connection took over
  std::optional<std::uint64_t> revoked_at;      // forgotten: credential renewed or removed
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t max_per_hour = 0;
  std::uint8_t link = Down;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// The urgent message shown in short form in a mailbox's running turn.
struct Brief {
  std::string id;
  std::string from;  // the sender's address, or "host"
  std::string from_name;
  std::uint64_t at = 0;
  friend bool operator==(const Brief&, const Brief&) = default;
};

struct Registry {
  std::vector<Mailbox> mailboxes;
  Queues queues;
  PendingLists pending;
  std::vector<Ask> asks;
  std::uint32_t names_v = 0;
  std::vector<BusMessage> host;  // the user's log, oldest first
  RetiredMap retired;
  HeldLines lines;

  // Working state, never saved.
  Limits limits;
  std::deque<std::pair<std::string, std::uint64_t>> minute_window;  // (sender, time)
  std::deque<SentNote> sent_log;                                     // oldest first, at most 512
  std::map<std::string, std::deque<std::uint64_t>> to_provider_hour;
  std::map<std::string, std::deque<std::uint64_t>> from_provider_hour;
  std::vector<std::string> host_changed;  // msg_ids of the user's log changed since last taken
  // Messages of the user's log being sent, their entry not yet written: the
  // latest status their delivery reached meanwhile (none yet: nothing).
  std::map<std::string, std::optional<BusMessageStatus>> host_unlogged;
  std::vector<Provider> providers;
  std::map<std::string, std::uint64_t> in_hand;  // taken into hand outside a link
  std::map<std::string, Brief> briefs;

  // The saved fields only.
  friend bool operator==(const Registry& a, const Registry& b) {
    return a.mailboxes == b.mailboxes && a.queues == b.queues && a.pending == b.pending &&
           a.asks == b.asks && a.names_v == b.names_v && a.host == b.host && a.retired == b.retired &&
           a.lines == b.lines;
  }
};

// An empty registry as the bus starts it: nothing held, naming version 3,
// the limits handed in.
Registry new_registry(Limits limits = {});

extern const json::RecordShape kRegistry;  // "struct Registry", 8 fields

json::Status read_value(json::Source& src, Registry& out);
nlohmann::json to_value(const Registry& registry);

}  // namespace ombrel_runner::bus::model
