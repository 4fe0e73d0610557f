// The small records that the bus file's larger records hold: what a question
// to the user asks for (`AskWhat`, the `what` of an ask), who wrote a queued
// message (`Sender`), how a message in the hands of a session's link left its
// queue (`Via`), and the reply thread a message continues (`Chain`).
//
// Each is read from any json::Source: a parsed value of the bus file, or the
// buffered rest of an item being read. A failure makes the item around it
// unreadable; what that costs is the bus store's decision.
//
// Written forms (the bus file passes them through a value tree, whose objects
// come out with sorted keys; write() gives the members in the order below):
//   AskWhat  {"kind":"message","to","text"[,"chain"][,"level"][,"no_always_allow"]}
//              chain only when it names a party, level only when not "norm",
//              no_always_allow only when true
//            {"kind":"spawn","session_type","cwd","why"}
//            {"kind":"end_session","session","why"}   session as 36 lower-case characters
//   Sender   {"kind":"host"}  {"kind":"mailbox","id":…}  {"kind":"provider","id":…}
//   Via      "sent" or "taken"
//   Chain    {"via":[…],"counted":n}
//
// Read forms besides those: each record also as an array of its fields; the
// kind of a Sender, and a Via, also as {"name": null}; a Sender's "id" before
// its "kind"; a host Sender with "id" null, or the pair ["host", null].
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_proto {

// The parties along a reply thread, in the order they joined it, and the hops
// counted on it. Both default when absent: the empty chain.
struct Chain {
  std::vector<std::string> via;
  std::uint64_t counted = 0;
  bool operator==(const Chain&) const = default;
};
extern const json::RecordShape kChain;
json::Status read_value(json::Source& src, Chain& out);
void write(json::Writer& w, const Chain& chain);
nlohmann::json to_value(const Chain& chain);

// The party that wrote a queued message.
struct Sender {
  enum class Kind : std::uint8_t { Host, Mailbox, Provider };
  Kind kind = Kind::Host;
  std::string id;  // the address of a mailbox or provider; empty for the host

  static Sender host() { return {}; }
  static Sender mailbox(std::string address) { return {Kind::Mailbox, std::move(address)}; }
  static Sender provider(std::string address) { return {Kind::Provider, std::move(address)}; }
  bool operator==(const Sender&) const = default;
};
inline constexpr std::array<std::string_view, 3> kSenderKinds = {"host", "mailbox", "provider"};
json::Status read_value(json::Source& src, Sender& out);
void write(json::Writer& w, const Sender& sender);
nlohmann::json to_value(const Sender& sender);

// How a message that a session's link holds left its queue.
enum class Via : std::uint8_t { Sent, Taken };
template <>
struct EnumNames<Via> {
  static constexpr std::string_view type = "Via";
  static constexpr std::array<std::string_view, 2> names = {"sent", "taken"};
};
nlohmann::json to_value(Via via);

// What a question to the user asks for: a message that the rules hand to the
// user, starting a session of a type in a folder, or ending the asking
// agent's own session. (The kinds stand outside AskWhat so that their default
// member values are complete where the variant needs them.)
struct AskMessage {
  std::string to;
  std::string text;
  Chain chain;
  BusLevel level = BusLevel::norm;  // any unknown name reads as norm
  bool no_always_allow = false;
  bool operator==(const AskMessage&) const = default;
};
struct AskSpawn {
  std::string session_type;
  std::string cwd;
  std::string why;
  bool operator==(const AskSpawn&) const = default;
};
struct AskEndSession {
  SessionId session;
  std::string why;
  bool operator==(const AskEndSession&) const = default;
};
struct AskWhat {
  using Message = AskMessage;
  using Spawn = AskSpawn;
  using EndSession = AskEndSession;

  std::variant<Message, Spawn, EndSession> value;
  bool operator==(const AskWhat&) const = default;
};
inline constexpr std::array<std::string_view, 3> kAskKinds = {"message", "spawn", "end_session"};
json::Status read_value(json::Source& src, AskWhat& out);
void write(json::Writer& w, const AskWhat& what);
nlohmann::json to_value(const AskWhat& what);

}  // namespace ombrel_proto
