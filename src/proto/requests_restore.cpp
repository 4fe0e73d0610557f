// Restore requests: list_restorable, restore_sessions and restore_session.
// `mode` of "restore_session" defaults to "resume" when absent (null does not
// read) and may be left off the end of the array form.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

constexpr json::FieldDesc kListRestorable[] = {field<&R::ListRestorable::id>("id")};
constexpr json::FieldDesc kRestoreSessions[] = {
    field<&R::RestoreSessions::id>("id"),
    field<&R::RestoreSessions::session_ids>("session_ids"),
};
constexpr json::FieldDesc kRestoreSession[] = {
    field<&R::RestoreSession::id>("id"),
    field<&R::RestoreSession::session_id>("session_id"),
    field<&R::RestoreSession::mode>("mode", Presence::Defaulted),
};

}  // namespace

json::Result<Request> decode_restore_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::ListRestorable:
      return read_variant<R::ListRestorable>(rest, variant_shape("Request::ListRestorable", kListRestorable));
    case RequestKind::RestoreSessions:
      return read_variant<R::RestoreSessions>(rest, variant_shape("Request::RestoreSessions", kRestoreSessions));
    case RequestKind::RestoreSession:
      return read_variant<R::RestoreSession>(rest, variant_shape("Request::RestoreSession", kRestoreSession));
    default: return std::unexpected(json::custom("not a restore request"));
  }
}

}  // namespace ombrel_proto::detail
