/*
 * Turns the JSON text of a client's request into a typed Request and builds the texts that answer
 * a refused one. Control enters at read_control, which first tries decode_request and, when that
 * fails, reads just the id and op with peek_request_envelope. decode_request runs read_request
 * over the text: the op becomes an index, the index picks a row of kOps, and that row's decoder
 * reads the buffered members. The same index is the RequestKind value, the place in kRequestOps
 * and the variant's alternative, so all of these must keep one order.
 */
#include "proto/request.hpp"

#include <fmt/format.h>

#include "proto/frame.hpp"
#include "proto/json_writer.hpp"
#include "proto/request_decoders.hpp"

namespace ombrel_proto {

namespace {

using detail::RequestDecoder;

// The op table: each kind, in declared order, with the decoder of its fields.
struct OpRow {
  // Handed on to the decoder, since one decoder serves a whole group and switches on the kind.
  RequestKind kind;
  RequestDecoder decode;
};
// Rows are found by position, not by search. A row left out at the end would be zero-filled, with
// kind List and a null decoder; the check below stops that at compile time.
constexpr OpRow kOps[kRequestKinds] = {
    {RequestKind::List, detail::decode_launch_request},
    {RequestKind::ListSessionTypes, detail::decode_launch_request},
    {RequestKind::ListRecent, detail::decode_launch_request},
    {RequestKind::ListDirs, detail::decode_launch_request},
    {RequestKind::Spawn, detail::decode_launch_request},
    {RequestKind::SpawnWithParams, detail::decode_launch_request},
    {RequestKind::Resume, detail::decode_launch_request},
    {RequestKind::Fork, detail::decode_launch_request},
    {RequestKind::Grab, detail::decode_launch_request},
    {RequestKind::CheckDirs, detail::decode_browse_request},
    {RequestKind::BrowseDir, detail::decode_browse_request},
    {RequestKind::MakeDir, detail::decode_browse_request},
    {RequestKind::Kill, detail::decode_session_request},
    {RequestKind::ResumeSession, detail::decode_session_request},
    {RequestKind::Restart, detail::decode_session_request},
    {RequestKind::PutOffRestart, detail::decode_session_request},
    {RequestKind::Mute, detail::decode_session_request},
    {RequestKind::RenameSession, detail::decode_session_request},
    {RequestKind::SetCompactAt, detail::decode_session_request},
    {RequestKind::BusList, detail::decode_bus_request},
    {RequestKind::BusCancel, detail::decode_bus_request},
    {RequestKind::BusRemove, detail::decode_bus_request},
    {RequestKind::BusAskDecide, detail::decode_bus_request},
    {RequestKind::BusSystem, detail::decode_bus_request},
    {RequestKind::BusRuleSet, detail::decode_bus_request},
    {RequestKind::BusRuleRemove, detail::decode_bus_request},
    {RequestKind::BusGatesSet, detail::decode_bus_request},
    {RequestKind::BusMailSet, detail::decode_bus_request},
    {RequestKind::SetSessionMail, detail::decode_bus_request},
    {RequestKind::BusProviderAdd, detail::decode_bus_request},
    {RequestKind::BusProviderRenew, detail::decode_bus_request},
    {RequestKind::BusProviderRemove, detail::decode_bus_request},
    {RequestKind::Attach, detail::decode_view_request},
    {RequestKind::Detach, detail::decode_view_request},
    {RequestKind::ClaimSize, detail::decode_view_request},
    {RequestKind::Seen, detail::decode_session_request},
    {RequestKind::Redraw, detail::decode_session_request},
    {RequestKind::OpenPictureSource, detail::decode_view_request},
    {RequestKind::ListRestorable, detail::decode_restore_request},
    {RequestKind::RestoreSessions, detail::decode_restore_request},
    {RequestKind::RestoreSession, detail::decode_restore_request},
    {RequestKind::UploadBegin, detail::decode_upload_request},
    {RequestKind::UploadEnd, detail::decode_upload_request},
    {RequestKind::GetRunnerSettings, detail::decode_settings_request},
    {RequestKind::BrowseSystem, detail::decode_browse_request},
    {RequestKind::SetBrowseRoots, detail::decode_settings_request},
    {RequestKind::UpsertSessionType, detail::decode_settings_request},
    {RequestKind::RemoveSessionType, detail::decode_settings_request},
    {RequestKind::SetSessionTypeEnabled, detail::decode_settings_request},
    {RequestKind::SetPluginEnabled, detail::decode_settings_request},
    {RequestKind::SetAgentConnected, detail::decode_settings_request},
    {RequestKind::AddProgramType, detail::decode_settings_request},
};

// Compares each row's kind with its position: Kill has the value 12, so it must stand in row 12.
// Neither the op names nor the choice of decoder is compared, so a new kind needs its name put at
// the same place in kRequestOps by hand.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kRequestKinds; ++i)
    if (static_cast<std::size_t>(kOps[i].kind) != i) return false;
  return true;
}
static_assert(table_in_order());

// Gives the second name the index of the first, so "list_commands" lands on row 1 like
// "list_session_types". request_kind tests this name separately, so a further alias has to be
// added in both places.
constexpr std::pair<std::string_view, std::size_t> kOpAliases[] = {
    {kListCommandsOp, static_cast<std::size_t>(RequestKind::ListSessionTypes)},
};

constexpr json::TaggedShape kRequestShape{"op", "Request", kRequestOps, kOpAliases};

// The order here is that of the array form, [7,"kill"], with the id first. A request's own array
// form starts with the op instead.
constexpr json::FieldDesc kEnvelopeFields[] = {
    json::field<&Envelope::id>("id"),
    json::field<&Envelope::op>("op"),
};
constexpr json::RecordShape kEnvelope{"struct", "Envelope", kEnvelopeFields};

}  // namespace

// The position of the match is the kind: "kill" is found at 12, the value of RequestKind::Kill.
// The alias is not in kRequestOps and so needs its own test.
std::optional<RequestKind> request_kind(std::string_view op) {
  for (std::size_t i = 0; i < kRequestKinds; ++i)
    if (kRequestOps[i] == op) return static_cast<RequestKind>(i);
  if (op == kListCommandsOp) return RequestKind::ListSessionTypes;
  return std::nullopt;
}

// Compiles only while every alternative has an `id` of the same type, so a new kind's struct must
// have one too.
std::uint64_t Request::id() const {
  return std::visit([](const auto& v) { return v.id; }, value);
}

// Text left over after a readable envelope also gives none.
std::optional<Envelope> peek_request_envelope(std::string_view text) {
  json::TextSource src(text);
  Envelope e;
  if (!json::read_record(src, kEnvelope, e)) return std::nullopt;
  if (!src.finish()) return std::nullopt;
  return e;
}

json::Result<Request> read_request(json::Source& src) {
  // The members other than "op" wait here until the kind is known; the
  // buffer is reused from request to request.
  thread_local json::Content rest;
  auto index = json::read_tagged(src, kRequestShape, rest);
  if (!index) return std::unexpected(index.error());
  const OpRow& row = kOps[*index];
  json::ContentSource fields(rest);
  return row.decode(row.kind, fields);
}

// The end of the text is checked here and not in read_request, whose source may be something other
// than text. With `{"op":"list","id":1} x` the request reads well, then finish fails and the whole
// decode with it.
json::Result<Request> decode_request(std::string_view text) {
  json::TextSource src(text);
  auto r = read_request(src);
  if (!r) return r;
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return r;
}

// The fallback parses the text again from its start. `{"op":"bus_cancel","id":7}` lacks msg_id, so
// it does not decode, but its envelope gives Unsupported{7, "bus_cancel"}. Broken JSON fails both
// reads and gives ControlIgnored.
ControlInput read_control(std::string_view text) {
  if (auto r = decode_request(text)) return std::move(*r);
  if (auto e = peek_request_envelope(text)) return Unsupported{e->id, std::move(e->op)};
  return ControlIgnored{};
}

// The result is a view into `op`, so the caller's text must outlive it. op[cut] is the first byte
// dropped: when a three-byte character fills bytes 199 to 201, byte 200 is a continuation byte,
// the cut moves back to 199 and 199 bytes are kept.
std::string_view capped_op(std::string_view op) {
  if (op.size() <= kRefusalOpMax) return op;
  std::size_t cut = kRefusalOpMax;
  // Do not split a character: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(op[cut]) & 0xC0) == 0x80) --cut;
  return op.substr(0, cut);
}

std::string cannot_handle_message(std::string_view op) {
  return fmt::format("runner {} cannot handle request `{}`", kRunnerVersion, capped_op(op));
}

std::string cannot_authorize_message(std::string_view op) {
  return fmt::format("hub {} cannot authorize request `{}`", kHubVersion, capped_op(op));
}

std::string desktop_only_message(std::string_view op) {
  return fmt::format("`{}` is only for the desktop app", capped_op(op));
}

// Writes the message at its full length; the cutting of a long op happens earlier, in the
// functions that build the refusal texts.
std::string error_reply_text(std::uint64_t id, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object().str("op", "error").u64("id", id).str("message", message).end_object();
  return out;
}

}  // namespace ombrel_proto
