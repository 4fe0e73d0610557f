// View requests: attach, detach, claim_size and open_picture_source. The
// array form of "attach" may leave `client_tab` and `client_load` off its end,
// that of "claim_size" its `view_id`.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

// The seven fields before the tail keep their places in the array form. To give `client_load`
// without `client_tab`, an array still needs a value in the tab's place, or the load would be read
// as the tab.
constexpr json::FieldDesc kAttach[] = {
    field<&R::Attach::id>("id"),
    field<&R::Attach::session_id>("session_id"),
    field<&R::Attach::since_seq>("since_seq"),
    field<&R::Attach::label>("label"),
    field<&R::Attach::kind>("kind"),
    field<&R::Attach::access>("access"),
    field<&R::Attach::actor>("actor"),
    field<&R::Attach::client_tab>("client_tab", Presence::OptionalTail),
    field<&R::Attach::client_load>("client_load", Presence::OptionalTail),
};
// Here `view_id` is required, unlike in "claim_size": a detach has to say which view it means.
constexpr json::FieldDesc kDetach[] = {
    field<&R::Detach::id>("id"),
    field<&R::Detach::session_id>("session_id"),
    field<&R::Detach::view_id>("view_id"),
};
// Without `view_id` the request still reads and the member stays empty; what an unnamed view means
// is left to the code that handles the request.
constexpr json::FieldDesc kClaimSize[] = {
    field<&R::ClaimSize::id>("id"),
    field<&R::ClaimSize::session_id>("session_id"),
    field<&R::ClaimSize::view_id>("view_id", Presence::OptionalTail),
};
constexpr json::FieldDesc kOpenPictureSource[] = {
    field<&R::OpenPictureSource::id>("id"),
    field<&R::OpenPictureSource::session_id>("session_id"),
    field<&R::OpenPictureSource::sha256>("sha256"),
};

}  // namespace

// The tables differ in which fields may be missing, so pairing a kind with another variant's table
// is not just a naming slip: the member pointers would not fit the type.
json::Result<Request> decode_view_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::Attach: return read_variant<R::Attach>(rest, variant_shape("Request::Attach", kAttach));
    case RequestKind::Detach: return read_variant<R::Detach>(rest, variant_shape("Request::Detach", kDetach));
    case RequestKind::ClaimSize:
      return read_variant<R::ClaimSize>(rest, variant_shape("Request::ClaimSize", kClaimSize));
    case RequestKind::OpenPictureSource:
      return read_variant<R::OpenPictureSource>(
          rest, variant_shape("Request::OpenPictureSource", kOpenPictureSource));
    default: return std::unexpected(json::custom("not a view request"));
  }
}

}  // namespace ombrel_proto::detail
