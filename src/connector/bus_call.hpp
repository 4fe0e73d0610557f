// Bus calls: what an agent session or an outside provider asks of the
// runner's message bus (`Req`, tagged by "op", ten kinds), and the one-shot
// bus-call line of the local endpoint that carries one (`Call`).
//
// A call arrives in one of three carriers:
//   1. a bus-call line (version 3): {"v":3,"cap":"…","op":"send",…}, the call's
//      keys beside the line's own; read with read_call();
//   2. the `req` of a plugin link's call line, and
//   3. a provider's call: a parsed JSON value, read with read_req().
//
// Reading follows the common record rules (keys byte for byte, unknown keys
// skipped, a key given twice fails, required fields checked after the last key
// in declared order, so a send without `to` and `text` names `to`). A value
// may also be an array: the op, then the fields by position; trailing optional
// and defaulted fields may be left off. The op is read as its name; only the
// bus-call line also takes its position (0 to 9), because there the call's
// keys are buffered before they are read. `level` is lenient: any string is a
// level ("norm" for an unknown name), absent or null is none.
//
// A call that cannot be read is answered `failed` with the reading error
// wrapped by its carrier (not_a_bus_call, not_a_bus_request). Neither the
// credential nor a whole line is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "connector/wire.hpp"
#include "proto/json_fields.hpp"
#include "proto/pieces.hpp"

namespace ombrel_connector::bus {

namespace json = ombrel_proto::json;
using ombrel_proto::BusLevel;

enum class ReqKind : std::uint8_t { List, Send, Status, Cancel, Retention, AskEnd, AskSpawn, Rename, Lang, McpUp };
inline constexpr std::array<std::string_view, 10> kReqOps = {
    "list", "send", "status", "cancel", "retention", "ask_end", "ask_spawn", "rename", "lang", "mcp_up",
};

struct Req {
  struct List {};
  struct Send {
    std::string to;  // "mb-…", "pv-…" or "host"
    std::string text;
    std::optional<std::string> re;  // the message this one answers
    std::optional<BusLevel> level;
  };
  struct Status {
    std::string msg_id;
  };
  struct Cancel {
    std::string msg_id;
  };
  struct Retention {
    ombrel_proto::Retention keep;
  };
  struct AskEnd {
    std::string why;
  };
  struct AskSpawn {
    std::string session_type;
    std::string cwd;
    std::string why;
  };
  struct Rename {
    std::string name;
  };
  struct Lang {
    std::string stone;  // "bus", "host", or a provider's address or name
  };
  struct McpUp {};

  // In the order of ReqKind.
  using Value = std::variant<List, Send, Status, Cancel, Retention, AskEnd, AskSpawn, Rename, Lang, McpUp>;
  Value value;

  ReqKind kind() const { return static_cast<ReqKind>(value.index()); }
  std::string_view op() const { return kReqOps[value.index()]; }
};

// Reads a call from a parsed JSON value: an object tagged by "op" or an array
// whose first element is the op. Any other value fails expecting
// "internally tagged enum Req"; a numeric op fails expecting "variant identifier".
json::Result<Req> read_req(const nlohmann::json& value);
// The same from any source (the op by name only).
json::Result<Req> read_req(json::Source& src);

// The version-3 bus-call line.
inline constexpr std::uint32_t kCallVersion = 3;
struct Call {
  std::uint32_t v = 0;
  wire::Credential cap;  // the session's bus credential
  Req req;
};

// Reads one bus-call line (surrounding white space allowed): a JSON object
// with `v` (u32) and `cap` (string), each required once, and the keys of a
// `Req` beside them. The version is not checked here. Errors carry the place
// in the line; errors of the call's own keys are placed at the object's end.
json::Result<Call> read_call(std::string_view line);

// "not a bus call: {error} at line L column C": a bus-call line's failure.
std::string not_a_bus_call(const json::Error& error);
// "not a bus request: {error}": a plugin link's or provider's call failure.
std::string not_a_bus_request(const json::Error& error);

}  // namespace ombrel_connector::bus
