// Session control requests: kill, resume_session, restart, put_off_restart,
// mute, rename_session, set_compact_at, seen and redraw. Each names its
// session by `session_id`; "set_compact_at" may leave `percent` off the end of
// its array form.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

// The kinds whose only field after `id` is the session.
template <class V>
constexpr json::FieldDesc kSessionOnly[] = {
    field<&V::id>("id"),
    field<&V::session_id>("session_id"),
};
// `on` is given no presence, so it must be sent just like the two ids before it: an array that
// ends after `session_id` does not read.
constexpr json::FieldDesc kMute[] = {
    field<&R::Mute::id>("id"),
    field<&R::Mute::session_id>("session_id"),
    field<&R::Mute::on>("on"),
};
// The order of the entries is the order of the array form, so `name` is read from the place right
// after the session.
constexpr json::FieldDesc kRenameSession[] = {
    field<&R::RenameSession::id>("id"),
    field<&R::RenameSession::session_id>("session_id"),
    field<&R::RenameSession::name>("name"),
};
// `percent` has to stay the last entry: a field that can be left off the end must have no required
// field behind it, or the later values would move up into its place.
constexpr json::FieldDesc kSetCompactAt[] = {
    field<&R::SetCompactAt::id>("id"),
    field<&R::SetCompactAt::session_id>("session_id"),
    field<&R::SetCompactAt::percent>("percent", Presence::OptionalTail),
};

}  // namespace

// `kind` has been settled by the caller, and `rest` holds the fields still to be read. Each case
// must name the same variant in the type, the shape text and the table, because the table's member
// pointers belong to that one type.
json::Result<Request> decode_session_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::Kill:
      return read_variant<R::Kill>(rest, variant_shape("Request::Kill", kSessionOnly<R::Kill>));
    case RequestKind::ResumeSession:
      return read_variant<R::ResumeSession>(
          rest, variant_shape("Request::ResumeSession", kSessionOnly<R::ResumeSession>));
    case RequestKind::Restart:
      return read_variant<R::Restart>(rest, variant_shape("Request::Restart", kSessionOnly<R::Restart>));
    case RequestKind::PutOffRestart:
      return read_variant<R::PutOffRestart>(
          rest, variant_shape("Request::PutOffRestart", kSessionOnly<R::PutOffRestart>));
    case RequestKind::Mute: return read_variant<R::Mute>(rest, variant_shape("Request::Mute", kMute));
    case RequestKind::RenameSession:
      return read_variant<R::RenameSession>(rest, variant_shape("Request::RenameSession", kRenameSession));
    case RequestKind::SetCompactAt:
      return read_variant<R::SetCompactAt>(rest, variant_shape("Request::SetCompactAt", kSetCompactAt));
    case RequestKind::Seen:
      return read_variant<R::Seen>(rest, variant_shape("Request::Seen", kSessionOnly<R::Seen>));
    case RequestKind::Redraw:
      return read_variant<R::Redraw>(rest, variant_shape("Request::Redraw", kSessionOnly<R::Redraw>));
    // Because of this default, a kind added to the enum but not to the switch compiles without a
    // missing-case warning and ends here as an error at run time.
    default: return std::unexpected(json::custom("not a session control request"));
  }
}

}  // namespace ombrel_proto::detail
