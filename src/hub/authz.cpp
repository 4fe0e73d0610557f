#include "hub/authz.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "common/text.hpp"
#include "hub/codec/request.hpp"
#include "proto/json_writer.hpp"
#include "proto/request.hpp"

namespace ombrel_hub_engine::authz {

namespace {

using ombrel_proto::FrameKind;
using ombrel_proto::Request;
using ombrel_proto::RequestKind;
using Verdict = UpstreamVerdict;

constexpr std::string_view kPictureSourceOp = "open_picture_source";

// What a read-only session may do with each request.
enum class ReadOnly : std::uint8_t {
  Forward,        // reads only
  ForwardIfView,  // attach: only as a read-only view
  Refuse,         // changes something
};

struct OpRule {
  RequestKind kind;
  ReadOnly rule;
};

// Every request, in the order of RequestKind.
constexpr OpRule kReadOnlyRules[] = {
    {RequestKind::List, ReadOnly::Forward},
    {RequestKind::ListSessionTypes, ReadOnly::Forward},
    {RequestKind::ListRecent, ReadOnly::Forward},
    {RequestKind::ListDirs, ReadOnly::Forward},
    {RequestKind::Spawn, ReadOnly::Refuse},
    {RequestKind::SpawnWithParams, ReadOnly::Refuse},
    {RequestKind::Resume, ReadOnly::Refuse},
    {RequestKind::Fork, ReadOnly::Refuse},
    {RequestKind::Grab, ReadOnly::Refuse},
    {RequestKind::CheckDirs, ReadOnly::Forward},
    {RequestKind::BrowseDir, ReadOnly::Forward},
    {RequestKind::MakeDir, ReadOnly::Refuse},
    {RequestKind::Kill, ReadOnly::Refuse},
    {RequestKind::ResumeSession, ReadOnly::Refuse},
    {RequestKind::Restart, ReadOnly::Refuse},
    {RequestKind::PutOffRestart, ReadOnly::Refuse},
    {RequestKind::Mute, ReadOnly::Refuse},
    {RequestKind::RenameSession, ReadOnly::Refuse},
    {RequestKind::SetCompactAt, ReadOnly::Refuse},
    {RequestKind::BusList, ReadOnly::Forward},
    {RequestKind::BusCancel, ReadOnly::Refuse},
    {RequestKind::BusRemove, ReadOnly::Refuse},
    {RequestKind::BusAskDecide, ReadOnly::Refuse},
    {RequestKind::BusSystem, ReadOnly::Refuse},
    {RequestKind::BusRuleSet, ReadOnly::Refuse},
    {RequestKind::BusRuleRemove, ReadOnly::Refuse},
    {RequestKind::BusGatesSet, ReadOnly::Refuse},
    {RequestKind::BusMailSet, ReadOnly::Refuse},
    {RequestKind::SetSessionMail, ReadOnly::Refuse},
    {RequestKind::BusProviderAdd, ReadOnly::Refuse},
    {RequestKind::BusProviderRenew, ReadOnly::Refuse},
    {RequestKind::BusProviderRemove, ReadOnly::Refuse},
    {RequestKind::Attach, ReadOnly::ForwardIfView},
    {RequestKind::Detach, ReadOnly::Forward},
    {RequestKind::ClaimSize, ReadOnly::Refuse},
    {RequestKind::Seen, ReadOnly::Refuse},
    {RequestKind::Redraw, ReadOnly::Refuse},
    {RequestKind::OpenPictureSource, ReadOnly::Refuse},
    {RequestKind::ListRestorable, ReadOnly::Forward},
    {RequestKind::RestoreSessions, ReadOnly::Refuse},
    {RequestKind::RestoreSession, ReadOnly::Refuse},
    {RequestKind::UploadBegin, ReadOnly::Refuse},
    {RequestKind::UploadEnd, ReadOnly::Refuse},
    {RequestKind::GetRunnerSettings, ReadOnly::Forward},
    {RequestKind::BrowseSystem, ReadOnly::Refuse},
    {RequestKind::SetBrowseRoots, ReadOnly::Refuse},
    {RequestKind::UpsertSessionType, ReadOnly::Refuse},
    {RequestKind::RemoveSessionType, ReadOnly::Refuse},
    {RequestKind::SetSessionTypeEnabled, ReadOnly::Refuse},
    {RequestKind::SetPluginEnabled, ReadOnly::Refuse},
    {RequestKind::SetAgentConnected, ReadOnly::Refuse},
    {RequestKind::AddProgramType, ReadOnly::Refuse},
};

constexpr bool rules_in_order() {
  if (std::size(kReadOnlyRules) != ombrel_proto::kRequestKinds) return false;
  for (std::size_t i = 0; i < std::size(kReadOnlyRules); ++i)
    if (static_cast<std::size_t>(kReadOnlyRules[i].kind) != i) return false;
  return true;
}
static_assert(rules_in_order());

Verdict forward() { return Verdict{Verdict::Forward{}}; }
Verdict drop() { return Verdict{Verdict::Drop{}}; }
Verdict refuse(std::string message, std::uint64_t id) {
  return Verdict{Verdict::Refuse{std::move(message), id}};
}

// The desktop-only refusal, when the envelope reads and names the picture source.
std::optional<Verdict> desktop_only(std::string_view text) {
  auto envelope = ombrel_proto::peek_request_envelope(text);
  if (!envelope || envelope->op != kPictureSourceOp) return std::nullopt;
  return refuse(ombrel_proto::desktop_only_message(envelope->op), envelope->id);
}

Verdict read_only_verdict(const codec::AuthorizationView& request) {
  switch (kReadOnlyRules[static_cast<std::size_t>(request.kind)].rule) {
    case ReadOnly::Forward:
      return forward();
    case ReadOnly::ForwardIfView:
      if (request.access == ombrel_proto::ViewAccess::Ro) return forward();
      break;
    case ReadOnly::Refuse:
      break;
  }
  return refuse(std::string(kViewOnlyMessage), request.id);
}

Verdict authorize_control(SessionRole role, bool desktop, std::string_view text) {
  if (role == SessionRole::ReadWrite) {
    // Whatever else is wrong with the request is the runner's to answer.
    if (!desktop) {
      if (auto refused = desktop_only(text)) return std::move(*refused);
    }
    return forward();
  }

  // Read-only: the request is decoded first and the envelope read only when
  // needed. This gives what reading the envelope first would: a request
  // that decodes as another op cannot have "open_picture_source" as the
  // envelope's op, since both read the same "op" member, and the array form
  // (op first) never reads as an envelope ([id, op]).
  auto request = codec::read_for_authorization(text);
  if (request) {
    if (!desktop && request->kind == RequestKind::OpenPictureSource) {
      if (auto refused = desktop_only(text)) return std::move(*refused);
    }
    return read_only_verdict(*request);
  }
  auto envelope = ombrel_proto::peek_request_envelope(text);
  if (!envelope) return drop();
  if (!desktop && envelope->op == kPictureSourceOp) {
    return refuse(ombrel_proto::desktop_only_message(envelope->op), envelope->id);
  }
  return refuse(ombrel_proto::cannot_authorize_message(envelope->op), envelope->id);
}

}  // namespace

SessionRole SessionRole::from_param(std::optional<std::string_view> param) {
  if (!param) return ReadWrite;
  const std::string_view trimmed = ombrel_config_common::trim(*param);
  if (trimmed.empty()) return ReadWrite;
  std::string lowered(trimmed);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view name : {"ro", "view", "viewonly", "view_only", "readonly", "read_only"})
    if (lowered == name) return ReadOnly;
  return ReadWrite;
}

UpstreamVerdict authorize_upstream(SessionRole role, bool desktop, ombrel_proto::Bytes frame) {
  if (frame.empty()) return drop();
  switch (frame[0]) {
    case static_cast<std::uint8_t>(FrameKind::Stdin):
    case static_cast<std::uint8_t>(FrameKind::Resize):
    case static_cast<std::uint8_t>(FrameKind::UploadChunk):
      return role == SessionRole::ReadWrite ? forward() : drop();
    case static_cast<std::uint8_t>(FrameKind::Control):
      return authorize_control(role, desktop, ombrel_proto::json_text(frame));
    default:
      return drop();
  }
}

ombrel_proto::Frame refusal_frame(const UpstreamVerdict::Refuse& refusal) {
  // The same bytes as the shared reply writer's error reply behind a Control
  // kind byte, written straight into one buffer of the right size: refusals
  // answer every frame a read-only page should not have sent, so they stay
  // one allocation. A message that needs escapes (only an op the client
  // made up can bring one) takes the shared string writer.
  constexpr std::string_view kHead = R"({"op":"error","id":)";
  constexpr std::string_view kMiddle = R"(,"message":)";
  const std::string_view message = refusal.message;
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  });
  std::string escaped;
  if (!plain) ombrel_proto::json::write_string(escaped, message);

  char digits[20];
  const auto id_end = std::to_chars(std::begin(digits), std::end(digits), refusal.id).ptr;
  const std::size_t id_len = static_cast<std::size_t>(id_end - digits);
  const std::size_t text_len = plain ? message.size() + 2 : escaped.size();

  ombrel_proto::Frame frame(1 + kHead.size() + id_len + kMiddle.size() + text_len + 1);
  auto* out = reinterpret_cast<char*>(frame.data());
  *out++ = static_cast<char>(FrameKind::Control);
  out = std::copy(kHead.begin(), kHead.end(), out);
  out = std::copy(digits, id_end, out);
  out = std::copy(kMiddle.begin(), kMiddle.end(), out);
  if (plain) {
    *out++ = '"';
    out = std::copy(message.begin(), message.end(), out);
    *out++ = '"';
  } else {
    out = std::copy(escaped.begin(), escaped.end(), out);
  }
  *out = '}';
  return frame;
}

}  // namespace ombrel_hub_engine::authz
