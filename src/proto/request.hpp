// Client requests: the JSON of a Control frame from a client, tagged by "op".
//
//   {"op":"kill","id":7,"session_id":"…"}     the object form: "op" anywhere
//   ["kill",7,"…"]                            the array form: op, then the
//                                             fields in declared order, id first
//
// Decoding (decode_request) reads the op through the op map, buffers the other
// members, then reads the kind's fields from its field table (requests_*.cpp)
// with the common rules: keys byte for byte, unknown keys skipped, a key given
// twice fails, required fields checked at the end; in the array form one value
// per field, where only fields marked OptionalTail or Defaulted may be left off
// the end. Anything but whitespace after the value fails.
//
// A request that does not decode is answered only with
// "runner {version} cannot handle request `{op}`" and the id its envelope
// gives, or not at all when not even the envelope reads (read_control). Which
// field was at fault is never sent.
//
// Each kind's struct below holds its fields (declared order, `id` first); its
// field table and case live in a requests_<group>.cpp file, whose decoder the
// op table of request.cpp names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json_fields.hpp"
#include "proto/pieces.hpp"

namespace ombrel_proto {

// The version texts that refusals name.
inline constexpr std::string_view kRunnerVersion = "0.8.7";
inline constexpr std::string_view kHubVersion = "1.2.2";

// The kinds in declared order: a kind's value is its position in the variant.
enum class RequestKind : std::uint8_t {
  List, ListSessionTypes, ListRecent, ListDirs, Spawn, SpawnWithParams, Resume, Fork, Grab,
  CheckDirs, BrowseDir, MakeDir, Kill, ResumeSession, Restart, PutOffRestart, Mute,
  RenameSession, SetCompactAt, BusList, BusCancel, BusRemove, BusAskDecide, BusSystem,
  BusRuleSet, BusRuleRemove, BusGatesSet, BusMailSet, SetSessionMail, BusProviderAdd,
  BusProviderRenew, BusProviderRemove, Attach, Detach, ClaimSize, Seen, Redraw,
  OpenPictureSource, ListRestorable, RestoreSessions, RestoreSession, UploadBegin, UploadEnd,
  GetRunnerSettings, BrowseSystem, SetBrowseRoots, UpsertSessionType, RemoveSessionType,
  SetSessionTypeEnabled, SetPluginEnabled, SetAgentConnected, AddProgramType,
};
inline constexpr std::size_t kRequestKinds = 52;

// The op names in declared order.
inline constexpr std::array<std::string_view, kRequestKinds> kRequestOps = {
    "list", "list_session_types", "list_recent", "list_dirs", "spawn", "spawn_with_params",
    "resume", "fork", "grab", "check_dirs", "browse_dir", "make_dir", "kill", "resume_session",
    "restart", "put_off_restart", "mute", "rename_session", "set_compact_at", "bus_list",
    "bus_cancel", "bus_remove", "bus_ask_decide", "bus_system", "bus_rule_set",
    "bus_rule_remove", "bus_gates_set", "bus_mail_set", "set_session_mail", "bus_provider_add",
    "bus_provider_renew", "bus_provider_remove", "attach", "detach", "claim_size", "seen",
    "redraw", "open_picture_source", "list_restorable", "restore_sessions", "restore_session",
    "upload_begin", "upload_end", "get_runner_settings", "browse_system", "set_browse_roots",
    "upsert_session_type", "remove_session_type", "set_session_type_enabled",
    "set_plugin_enabled", "set_agent_connected", "add_program_type",
};
// A second op name read as well.
inline constexpr std::string_view kListCommandsOp = "list_commands";

constexpr std::string_view op_name(RequestKind kind) {
  return kRequestOps[static_cast<std::size_t>(kind)];
}
// The op map: the kind an op names, exactly ("list_commands" gives
// ListSessionTypes); none for any other text.
std::optional<RequestKind> request_kind(std::string_view op);

struct Request {
  // Listing and launch.
  struct List { std::uint64_t id = 0; };
  struct ListSessionTypes { std::uint64_t id = 0; };
  struct ListRecent {
    std::uint64_t id = 0;
    std::optional<std::uint32_t> limit;
  };
  struct ListDirs { std::uint64_t id = 0; };
  struct Spawn {
    std::uint64_t id = 0;
    std::string session_type;  // also read from "command_id"
    std::optional<std::string> cwd;
    std::optional<std::string> actor;
  };
  struct SpawnWithParams {
    std::uint64_t id = 0;
    std::string session_type;
    Params params;
    std::optional<std::string> cwd;
    std::optional<std::string> actor;
  };
  struct Resume {
    std::uint64_t id = 0;
    std::string session_type;
    std::string prior_session_id;
    std::string cwd;
    std::optional<std::string> actor;
  };
  struct Fork {
    std::uint64_t id = 0;
    std::string session_type;
    std::string prior_session_id;
    std::string cwd;
    std::optional<std::string> actor;
  };
  struct Grab {
    std::uint64_t id = 0;
    std::string session_type;
    std::string prior_session_id;
    std::string cwd;
    std::optional<std::string> actor;
  };

  // Folder browsing. A path of none (or of white space only) asks for the
  // starting view: the allowed roots, or "/" for browse_system.
  struct CheckDirs {
    std::uint64_t id = 0;
    std::vector<std::string> dirs;
  };
  struct BrowseDir {
    std::uint64_t id = 0;
    std::optional<std::string> path;
  };
  struct MakeDir {
    std::uint64_t id = 0;
    std::string parent;
    std::string name;  // one path component
  };

  // Session control.
  struct Kill {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct ResumeSession {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct Restart {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct PutOffRestart {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct Mute {
    std::uint64_t id = 0;
    SessionId session_id;
    bool on = false;
  };
  struct RenameSession {
    std::uint64_t id = 0;
    SessionId session_id;
    std::string name;
  };
  struct SetCompactAt {
    std::uint64_t id = 0;
    SessionId session_id;
    std::optional<std::uint8_t> percent;
  };

  // Bus requests, rules and gates. Level fields use the lenient level
  // reading (read_lenient_level): none when absent or null, any string a level.
  struct BusList { std::uint64_t id = 0; };
  struct BusCancel {
    std::uint64_t id = 0;
    std::string msg_id;
  };
  struct BusRemove {
    std::uint64_t id = 0;
    std::string mailbox;
  };
  struct BusAskDecide {
    std::uint64_t id = 0;
    std::string ask_id;
    AskDecision decision = AskDecision::Deny;
  };
  struct BusSystem {
    std::uint64_t id = 0;
    std::string to;
    std::string template_;  // "template"
    std::optional<BusLevel> level;
  };
  struct BusRuleSet {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    BusRuleInput rule;
  };
  struct BusRuleRemove {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string rule_id;
  };
  struct BusGatesSet {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    BusGatesInput gates;
  };
  struct BusMailSet {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    bool enabled = false;
  };
  struct SetSessionMail {
    std::uint64_t id = 0;
    // Read as a plain string; a text that is no UUID is refused after
    // decoding (session()), not as an undecodable request.
    std::string session_id;
    std::optional<bool> enabled;  // none: clear the session's own switch

    // The session id, or "UUID parsing failed: {reason}".
    json::Result<SessionId> session() const;
  };
  struct BusProviderAdd {
    std::uint64_t id = 0;
    std::string name;
    std::string description;
    std::optional<std::uint32_t> max_per_hour;  // none: 60
  };
  struct BusProviderRenew {
    std::uint64_t id = 0;
    std::string name;
  };
  struct BusProviderRemove {
    std::uint64_t id = 0;
    std::string name;
  };

  // Views.
  struct Attach {
    std::uint64_t id = 0;
    SessionId session_id;
    std::optional<std::uint64_t> since_seq;
    std::string label;
    ViewKind kind = ViewKind::Cli;
    ViewAccess access = ViewAccess::Rw;
    std::optional<std::string> actor;
    std::optional<std::string> client_tab;
    std::optional<std::uint64_t> client_load;
  };
  struct Detach {
    std::uint64_t id = 0;
    SessionId session_id;
    Uuid view_id;
  };
  struct ClaimSize {
    std::uint64_t id = 0;
    SessionId session_id;
    std::optional<Uuid> view_id;
  };
  struct Seen {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct Redraw {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct OpenPictureSource {
    std::uint64_t id = 0;
    SessionId session_id;
    std::string sha256;
  };

  // Restore.
  struct ListRestorable { std::uint64_t id = 0; };
  struct RestoreSessions {
    std::uint64_t id = 0;
    std::vector<SessionId> session_ids;
  };
  struct RestoreSession {
    std::uint64_t id = 0;
    SessionId session_id;
    RestoreMode mode = RestoreMode::Resume;
  };

  // Uploads.
  struct UploadBegin {
    std::uint64_t id = 0;
    SessionId session_id;
    std::string filename;
    std::uint64_t total_len = 0;
  };
  struct UploadEnd {
    std::uint64_t id = 0;
    Uuid upload_id;
  };

  // Runner settings and system browsing. Every change carries the settings
  // version it is based on.
  struct GetRunnerSettings { std::uint64_t id = 0; };
  struct BrowseSystem {
    std::uint64_t id = 0;
    std::optional<std::string> path;
    bool include_files = false;
  };
  struct SetBrowseRoots {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::vector<std::string> roots;
    std::optional<std::string> default_cwd;  // none: unchanged
  };
  struct UpsertSessionType {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    SessionTypeInput def;
  };
  struct RemoveSessionType {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string type_id;
  };
  struct SetSessionTypeEnabled {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string type_id;
    bool enabled = false;
  };
  struct SetPluginEnabled {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string name;
    bool enabled = false;
    std::vector<std::string> draws;
  };
  struct SetAgentConnected {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string agent;
    bool on = false;
    std::string scope;
    std::string text_version;
    std::string client;
    std::vector<std::string> draws;
  };
  struct AddProgramType {
    std::uint64_t id = 0;
    std::uint64_t base_version = 0;
    std::string type_id;
    std::optional<std::string> label;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> resume_args;  // carried, not used
  };

  // In the order of RequestKind.
  using Value = std::variant<
      List, ListSessionTypes, ListRecent, ListDirs, Spawn, SpawnWithParams, Resume, Fork, Grab,
      CheckDirs, BrowseDir, MakeDir, Kill, ResumeSession, Restart, PutOffRestart, Mute,
      RenameSession, SetCompactAt, BusList, BusCancel, BusRemove, BusAskDecide, BusSystem,
      BusRuleSet, BusRuleRemove, BusGatesSet, BusMailSet, SetSessionMail, BusProviderAdd,
      BusProviderRenew, BusProviderRemove, Attach, Detach, ClaimSize, Seen, Redraw,
      OpenPictureSource, ListRestorable, RestoreSessions, RestoreSession, UploadBegin, UploadEnd,
      GetRunnerSettings, BrowseSystem, SetBrowseRoots, UpsertSessionType, RemoveSessionType,
      SetSessionTypeEnabled, SetPluginEnabled, SetAgentConnected, AddProgramType>;
  static_assert(std::variant_size_v<Value> == kRequestKinds);

  Value value;

  RequestKind kind() const { return static_cast<RequestKind>(value.index()); }
  std::string_view op() const { return op_name(kind()); }
  std::uint64_t id() const;
};

// The two fields the hub and the runner read first from any request.
struct Envelope {
  std::uint64_t id = 0;
  std::string op;  // any text; not checked against the op names
};

// The envelope of a request's JSON text, or none. Reads {"id":…,"op":…} (keys
// in any order, other keys skipped but well-formed) or [id, op].
std::optional<Envelope> peek_request_envelope(std::string_view text);

// Decodes the JSON text of a Control frame (bytes 1 onward), whatever its
// length: the link that carried the frame bounds it.
json::Result<Request> decode_request(std::string_view text);
// Decodes a request from any source (a parsed tree, buffered content).
json::Result<Request> read_request(json::Source& src);

// What the runner does with a Control frame's text.
struct Unsupported {  // answer with an error reply naming the op
  std::uint64_t id = 0;
  std::string op;
};
struct ControlIgnored {};  // answer nothing
using ControlInput = std::variant<Request, Unsupported, ControlIgnored>;
ControlInput read_control(std::string_view text);

// Refusal texts. The op in them is cut to its first 200 bytes (whole
// characters), so that a refusal always fits one frame.
inline constexpr std::size_t kRefusalOpMax = 200;
std::string_view capped_op(std::string_view op);
// "runner 0.8.7 cannot handle request `{op}`"
std::string cannot_handle_message(std::string_view op);
// "hub 1.2.2 cannot authorize request `{op}`"
std::string cannot_authorize_message(std::string_view op);
// "`{op}` is only for the desktop app"
std::string desktop_only_message(std::string_view op);

// The error reply {"op":"error","id":…,"message":…} that answers a request.
std::string error_reply_text(std::uint64_t id, std::string_view message);

}  // namespace ombrel_proto
