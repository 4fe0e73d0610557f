// Sending into the bus: a session's, the user's or a provider's message
// becomes one outcome (deliver now, queued, asked about, refused, limited,
// failed, ...), with the bookkeeping this needs: the per-minute window of
// senders, the hourly windows of providers, the log of sent messages, reply
// chains and the turns that delivered messages began.
//
// Chains: `then` appends the sender (never the user) and counts one hop
// more; a chain loops at a party that is among its counted addresses other
// than the last, or once it counts 6 hops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/bus/registry.hpp"
#include "runner/bus/rules/rules.hpp"

namespace ombrel_runner::bus::model {

inline constexpr std::string_view kHostNotWritten =
    "the user is not written to on the bus — only a system message from the user is answered (with its id as "
    "re); to have a session started or ended, ask the user (ask spawn, ask end)";
inline constexpr std::string_view kNoConsent =
    "no_consent: this session's agent is not connected to the bus (Settings, Bus)";

inline constexpr std::size_t kSentLogMax = 512;
inline constexpr std::size_t kTurnsMax = 16;
inline constexpr std::uint64_t kMinuteMs = 60'000;
inline constexpr std::uint64_t kHourMs = 3'600'000;
inline constexpr std::size_t kProviderAsksMax = 5;

Chain chain_then(const Chain& chain, const Sender& sender);
bool chain_loops(const Chain& chain, std::string_view party);

struct Outcome {
  enum class Kind : std::uint8_t {
    Deliver,      // mailbox, chain, session
    Queued,       // deadline, msg_id, position, mail_off
    Full,         // mail_off
    Unknown,
    Asked,        // msg_id (the question's id)
    Refused,      // why
    Failed,       // text
    Limited,
    HourLimited,
    HostAnswer,
    ToProvider,   // mailbox holds the provider's address
  };
  Kind kind = Kind::Unknown;
  std::string mailbox;
  Chain chain;
  ombrel_proto::SessionId session{};
  std::uint64_t deadline = 0;
  std::string msg_id;
  std::uint32_t position = 0;
  bool mail_off = false;
  rules::Why why;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A session's message, or a system message of the user (which skips the
// window, the rules and the loop check). `level` may be lowered in place.
Outcome send_in(Registry& r, const rules::BusRules& settings, const Sender& from, std::string_view to,
                std::string_view text, std::uint64_t now, std::string_view msg_id, const std::optional<std::string>& re,
                const std::optional<Chain>& chain, BusLevel& level);
// A connected provider's message to a session.
Outcome send_from_provider(Registry& r, const rules::BusRules& settings, std::string_view provider,
                           std::string_view to, std::string_view text, std::uint64_t now, std::string_view msg_id,
                           const std::optional<std::string>& re, bool asks_always, BusLevel& level);
// A message allowed to go: to a provider, delivered now, or queued.
Outcome admit(Registry& r, const Sender& from, std::string_view to, std::string_view text, std::uint64_t now,
              std::string_view msg_id, const Chain& chain, BusLevel level);
// Appends to the mailbox's queue within the queue limit (queued and in hand
// together); the waiting count with it, or none when full.
std::optional<std::uint32_t> enqueue(Registry& r, const std::string& mailbox, Queued message);

void note_sent(Registry& r, const Sender& from, std::string_view id, std::string_view to, const Chain& chain,
               std::uint64_t now);
// The message answers one that the recipient, the user or a provider, sent
// to the sender; a reply to another session is no answer here.
bool is_answer(const Registry& r, const Sender& from, std::string_view to, const std::optional<std::string>& re);
// The chain a session's message carries: that of the turn it answers (`re`),
// else of the newest turn; empty without turns.
Chain turn_chain(const Registry& r, std::string_view mailbox, const std::optional<std::string>& re);
void note_turn(Registry& r, std::string_view mailbox, std::string_view id, const Chain& chain);

}  // namespace ombrel_runner::bus::model
