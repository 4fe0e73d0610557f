// The lines of a plugin link, as records: a hello and its welcome, the
// agent's state and settings, the listening address, mail and its
// acknowledgements, bus calls and their answers. Each line holds one record;
// three of them hold only a mail id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/welcome.hpp"
#include "connector/wire.hpp"

namespace ombrel_connector::wire {

// Who introduces itself: an agent session's plugin or an outside provider.
enum class HelloKind : std::uint8_t { Claude, Provider };

struct Hello {
  HelloKind kind = HelloKind::Claude;
  std::string session_id;
  std::optional<std::string> name;
  std::optional<Credential> credential;
  std::string cwd;
  std::string version;
  std::vector<std::string> caps;
};

struct End {
  std::string reason;
};

struct Settings {
  std::optional<std::uint8_t> compact_at_percent;
};

// Where the agent's plugin listens. The token opens that address, so it is
// a secret like a hello's credential.
struct Listen {
  std::string url;
  std::string token;
};

struct MailFrom {
  std::string id;
  std::string name;
  std::string kind;
};

struct Mail {
  std::string id;
  std::string text;
  std::optional<std::string> level;
  std::optional<std::string> brief;
  bool whole = false;
  std::optional<MailFrom> from;
  std::optional<std::string> re;
  std::optional<std::int64_t> at;
};

struct MailId {
  std::string id;
};

struct MailDone {
  std::string id;
  bool ok = false;
};

struct MailWithdrawn {
  std::string id;
  bool withdrawn = false;
};

struct Call {
  std::string reference;
  std::optional<std::string> cause;
  nlohmann::json req;
};

struct Answer {
  std::string reference;
  nlohmann::json answer;
  std::string line;
};

// One line of the link. The alternatives are in the order of the kinds
// below; MailTaken, MailBrief and MailWithdraw share MailId, so a line is
// made and read by index (std::in_place_index<LineKind::…>).
enum LineKind : std::size_t {
  kHello,
  kWelcome,
  kEnd,
  kState,
  kSettings,
  kListen,
  kMail,
  kMailTaken,
  kMailDone,
  kMailBrief,
  kMailWithdraw,
  kMailWithdrawn,
  kCall,
  kAnswer,
};

using Line = std::variant<Hello, Welcome, End, State, Settings, Listen, Mail, MailId, MailDone, MailId, MailId,
                          MailWithdrawn, Call, Answer>;

inline constexpr const char* kLineNames[] = {"Hello",        "Welcome",       "End",     "State",     "Settings",
                                             "Listen",       "Mail",          "MailTaken", "MailDone", "MailBrief",
                                             "MailWithdraw", "MailWithdrawn", "Call",    "Answer"};
static_assert(std::size(kLineNames) == std::variant_size_v<Line>);

}  // namespace ombrel_connector::wire
