// Answers to bus calls (`Answer`, tagged by "result", fourteen kinds), in the
// two forms they travel in:
//
//   text   compact JSON, "result" first, then the kind's members in the order
//          of its struct below; the answer line of a one-shot bus call.
//   value  the same members as an nlohmann::json object, whose keys print in
//          byte order; inside the answer line of a plugin link and the reply to
//          a provider (for_provider keeps only a few keys of it).
//
// Presence: members held in std::optional are written only when set; the
// flags of Queued are written only when true (never as false); every other
// member always ("asked" always has `offline`, "list" always `entries`).
// Unknown's `suggest` is left out when empty.
//
// fit_call fits an answer and its one-line text for agents into what a
// plugin link's answer line may carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_connector::bus {

using ombrel_proto::BusLevel;

struct Req;

enum class AnswerKind : std::uint8_t {
  Sent, Delivered, Queued, Asked, Full, Unknown, Limited, AskPending, List, Status, Ok, Lang, Refused, Failed,
};
inline constexpr std::array<std::string_view, 14> kAnswerResults = {
    "sent", "delivered", "queued", "asked", "full", "unknown", "limited",
    "ask_pending", "list", "status", "ok", "lang", "refused", "failed",
};

// A party whose name matches an address that names none.
struct BusSuggestion {
  std::string id;
  std::string name;
  std::string kind;
  bool online = false;
};

// One row of a "list" answer.
struct BusListEntry {
  std::string id;  // "bus", "host", "pv-…" or "mb-…"
  std::string name;
  std::string kind;  // "stone", "provider", or a mailbox's session kind
  bool online = false;
  std::optional<std::uint64_t> offline_ms;
  std::optional<std::uint64_t> expires_in_ms;
  bool permanent = false;
  std::uint64_t queued = 0;
  std::string route;  // "allow", "ask" or "deny"
  bool me = false;
  std::optional<std::string> native;
};

// Why a queue is full; none (left out) when the recipient is offline.
enum class FullWhy : std::uint8_t { MailOff, Busy };

struct Answer {
  struct Sent {
    std::string msg_id;
    std::string to_name;
    std::optional<BusLevel> level;
  };
  struct Delivered {
    std::string msg_id;
    std::string to_name;
    std::optional<BusLevel> level;
  };
  struct Queued {
    std::string msg_id;
    std::optional<std::uint64_t> expires_at_ms;
    std::uint64_t queued = 0;
    std::uint64_t queue_max = 0;
    std::string to_name;
    bool no_link = false;
    bool mail_off = false;
    bool behind = false;
    bool coming_up = false;
    std::optional<BusLevel> level;
  };
  struct Asked {
    std::string msg_id;
    bool offline = false;
    std::string to_name;
    std::optional<std::uint64_t> expires_at_ms;
    std::optional<BusLevel> level;
  };
  struct Full {
    std::uint64_t queue_max = 0;
    std::optional<FullWhy> why;
  };
  struct Unknown {
    std::string name;
    std::vector<BusSuggestion> suggest;
  };
  struct Limited {};
  struct AskPending {
    std::string ask_id;
    std::uint64_t expires_at_ms = 0;
  };
  struct List {
    std::vector<BusListEntry> entries;
  };
  struct Status {
    std::string msg_id;
    std::string state;  // "queued", "asked", "at-plugin", "sent", "delivered", "gone", "unknown"
  };
  struct Ok {};
  struct Lang {
    std::string text;
  };
  struct Refused {
    std::string reason;
  };
  struct Failed {
    std::string reason;
  };

  // In the order of AnswerKind.
  using Value = std::variant<Sent, Delivered, Queued, Asked, Full, Unknown, Limited, AskPending, List, Status, Ok,
                             Lang, Refused, Failed>;
  Value value;

  AnswerKind kind() const { return static_cast<AnswerKind>(value.index()); }
  std::string_view result() const { return kAnswerResults[value.index()]; }

  // The text agents read (answer_text.hpp): the request gives the address of
  // a send, `now_ms` turns expiry times into time left.
  std::string line(const Req& req, std::uint64_t now_ms) const;
};

// The text form, appended to the writer's output.
void write(ombrel_proto::json::Writer& w, const Answer& answer);
// The text form alone (no line feed).
std::string to_text(const Answer& answer);
// The value form.
nlohmann::json to_value(const Answer& answer);

// ---- fitting a plugin link's answer ----

// The most that an answer's JSON text and its text line may take together.
inline constexpr std::size_t kCallAnswerMax = 49152;

// The one-line text of an answer for agents, bound to the call it answers
// and the time now. The text of a list answer is its rows' texts joined by
// line feeds, so the text of a one-row list is that row's text.
using AnswerLine = std::function<std::string(const Answer&)>;

struct FittedAnswer {
  nlohmann::json value;  // the answer's value form
  std::string line;      // its text line
};

// An answer and its text line, fitted into kCallAnswerMax bytes: while they
// take more and the answer is a list with rows left, rows are dropped from the
// end, and the line becomes the shortened list's text followed by
// "\n… and {dropped} more". Other answers are returned whole, even when too
// long. Each row's sizes are measured once, so a long list costs linear time.
FittedAnswer fit_call(Answer answer, const AnswerLine& line);

// The value form of an answer reduced to what a provider is told: the keys
// "result", "msg_id", "level", "state", "reason" and "name".
nlohmann::json for_provider(const nlohmann::json& answer);

}  // namespace ombrel_connector::bus
