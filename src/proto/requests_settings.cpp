// Runner settings requests: get_runner_settings, set_browse_roots,
// upsert_session_type, remove_session_type, set_session_type_enabled,
// set_plugin_enabled, set_agent_connected and add_program_type. Each change
// carries `base_version`. Argument lists stay lists of separate arguments;
// nothing here joins them into a command line.
//
// Array form: `label` of add_program_type keeps its position (null for none)
// because `program` follows it; the other optional and defaulted fields stand
// at the end and may be left off.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

constexpr json::FieldDesc kGetRunnerSettings[] = {field<&R::GetRunnerSettings::id>("id")};
// `default_cwd` stands behind `roots` so that an array may stop after the roots. A new required
// field would have to go in front of it.
constexpr json::FieldDesc kSetBrowseRoots[] = {
    field<&R::SetBrowseRoots::id>("id"),
    field<&R::SetBrowseRoots::base_version>("base_version"),
    field<&R::SetBrowseRoots::roots>("roots"),
    field<&R::SetBrowseRoots::default_cwd>("default_cwd", Presence::OptionalTail),
};
// `def` is one nested value that carries the whole definition, so a change to its members does not
// touch this table or the places of the other fields.
constexpr json::FieldDesc kUpsertSessionType[] = {
    field<&R::UpsertSessionType::id>("id"),
    field<&R::UpsertSessionType::base_version>("base_version"),
    field<&R::UpsertSessionType::def>("def"),
};
// Only the type's id is sent, in the place where "upsert_session_type" has its whole definition;
// the two array forms differ in their last value alone.
constexpr json::FieldDesc kRemoveSessionType[] = {
    field<&R::RemoveSessionType::id>("id"),
    field<&R::RemoveSessionType::base_version>("base_version"),
    field<&R::RemoveSessionType::type_id>("type_id"),
};
// `enabled` has neither a default nor a place in an optional tail, so a request that omits it
// fails instead of picking a state by itself.
constexpr json::FieldDesc kSetSessionTypeEnabled[] = {
    field<&R::SetSessionTypeEnabled::id>("id"),
    field<&R::SetSessionTypeEnabled::base_version>("base_version"),
    field<&R::SetSessionTypeEnabled::type_id>("type_id"),
    field<&R::SetSessionTypeEnabled::enabled>("enabled"),
};
// An array that ends after `enabled` still reads, and `draws` then keeps the value its member
// starts with.
constexpr json::FieldDesc kSetPluginEnabled[] = {
    field<&R::SetPluginEnabled::id>("id"),
    field<&R::SetPluginEnabled::base_version>("base_version"),
    field<&R::SetPluginEnabled::name>("name"),
    field<&R::SetPluginEnabled::enabled>("enabled"),
    field<&R::SetPluginEnabled::draws>("draws", Presence::Defaulted),
};
// The four defaulted fields can be dropped from the end only, not from the middle: an array may
// stop after `on`, but one that gives `client` must also give `scope` and `text_version`, since
// values are matched by place.
constexpr json::FieldDesc kSetAgentConnected[] = {
    field<&R::SetAgentConnected::id>("id"),
    field<&R::SetAgentConnected::base_version>("base_version"),
    field<&R::SetAgentConnected::agent>("agent"),
    field<&R::SetAgentConnected::on>("on"),
    field<&R::SetAgentConnected::scope>("scope", Presence::Defaulted),
    field<&R::SetAgentConnected::text_version>("text_version", Presence::Defaulted),
    field<&R::SetAgentConnected::client>("client", Presence::Defaulted),
    field<&R::SetAgentConnected::draws>("draws", Presence::Defaulted),
};
// The shortest array is id, base_version, type_id, label, program. With the null for a missing
// label dropped, the program would be read as the label and nothing would be left for `program`.
// Likewise, an array that gives `resume_args` must write `args` first, as an empty list if there
// are none.
constexpr json::FieldDesc kAddProgramType[] = {
    field<&R::AddProgramType::id>("id"),
    field<&R::AddProgramType::base_version>("base_version"),
    field<&R::AddProgramType::type_id>("type_id"),
    field<&R::AddProgramType::label>("label"),
    field<&R::AddProgramType::program>("program"),
    field<&R::AddProgramType::args>("args", Presence::Defaulted),
    field<&R::AddProgramType::resume_args>("resume_args", Presence::OptionalTail),
};

}  // namespace

// Picks the variant and its table by `kind` and leaves the reading to `read_variant`, so a failure
// on any field comes back as this function's result. Nothing is compared with `base_version` here;
// it is only read into the request.
json::Result<Request> decode_settings_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::GetRunnerSettings:
      return read_variant<R::GetRunnerSettings>(rest, variant_shape("Request::GetRunnerSettings", kGetRunnerSettings));
    case RequestKind::SetBrowseRoots:
      return read_variant<R::SetBrowseRoots>(rest, variant_shape("Request::SetBrowseRoots", kSetBrowseRoots));
    case RequestKind::UpsertSessionType:
      return read_variant<R::UpsertSessionType>(rest, variant_shape("Request::UpsertSessionType", kUpsertSessionType));
    case RequestKind::RemoveSessionType:
      return read_variant<R::RemoveSessionType>(rest, variant_shape("Request::RemoveSessionType", kRemoveSessionType));
    case RequestKind::SetSessionTypeEnabled:
      return read_variant<R::SetSessionTypeEnabled>(
          rest, variant_shape("Request::SetSessionTypeEnabled", kSetSessionTypeEnabled));
    case RequestKind::SetPluginEnabled:
      return read_variant<R::SetPluginEnabled>(rest, variant_shape("Request::SetPluginEnabled", kSetPluginEnabled));
    case RequestKind::SetAgentConnected:
      return read_variant<R::SetAgentConnected>(rest, variant_shape("Request::SetAgentConnected", kSetAgentConnected));
    case RequestKind::AddProgramType:
      return read_variant<R::AddProgramType>(rest, variant_shape("Request::AddProgramType", kAddProgramType));
    // Reached when the caller sends a kind of another group; `rest` has not been read at that
    // point.
    default: return std::unexpected(json::custom("not a runner settings request"));
  }
}

}  // namespace ombrel_proto::detail
