// Mailboxes and live sessions: one mailbox per agent conversation on the
// bus, kept in step with the runner's live sessions by their durable key
// (the conversation id, else "sid:" and the session id in 32 hex digits).
// A mailbox is made, named, bound to its live session, marked online and
// offline, gets back what its session held when the session goes, and is
// taken off the bus by the user's removal or the sweep, leaving its address
// retired under its conversation's key so that no other mailbox gets it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::size_t kRetiredMax = 1000;
inline constexpr std::string_view kNoSuchMailbox = "no such mailbox";
inline constexpr std::string_view kStillRunning = "its session is running; a running session keeps its mailbox";

struct LiveSession {
  std::string kind;
  std::string name;
  std::string folder;
  std::optional<std::string> durable;
  std::optional<std::string> agent;
  ombrel_proto::SessionId session_id{};
  std::optional<std::string> cannot_send;
  bool exited = false;
  bool mail_on = true;
  bool consent = true;
};

struct MailboxChange {
  enum class Kind : std::uint8_t { Created, Online, Offline };
  Kind kind;
  std::string id;
  friend bool operator==(const MailboxChange&, const MailboxChange&) = default;
};

// A mailbox taken off the bus with the messages that never reached it.
struct Removal {
  Mailbox mailbox;
  std::vector<Queued> undelivered;
};

using IdMaker = std::function<std::string()>;

std::string durable_key(const LiveSession& session);
std::vector<MailboxChange> reconcile(Registry& r, const std::vector<LiveSession>& live, std::uint64_t now,
                                     const IdMaker& make_id);
void withhold_offline(Registry& r, const std::set<std::string, std::less<>>& withheld);
std::vector<std::pair<std::string, Queued>> take_no_consent(Registry& r);
std::vector<Queued> take_coming_up(Registry& r, std::string_view mailbox);
std::expected<Removal, std::string> remove(Registry& r, std::string_view mailbox, std::uint64_t now);
bool id_in_use(const Registry& r, std::string_view address);

// Shared with the sweep and loading.
// Puts a mailbox's pending messages back at the front of its queue.
void return_handed(Registry& r, std::string_view mailbox);
// Steps of taking mailboxes (already out of the list) off the bus, up to the
// removal results; the user's undelivered messages are marked afterwards by
// the caller with mark_expired.
std::vector<Removal> take_off(Registry& r, std::vector<Mailbox> gone, std::uint64_t now);
void mark_expired(Registry& r, const std::vector<Removal>& removals);

}  // namespace ombrel_runner::bus::model
