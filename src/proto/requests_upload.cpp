// Upload requests: upload_begin opens an upload (its bytes then come as
// UploadChunk frames) and upload_end closes it. Every field is required.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using R = Request;

constexpr json::FieldDesc kUploadBegin[] = {
    field<&R::UploadBegin::id>("id"),
    field<&R::UploadBegin::session_id>("session_id"),
    field<&R::UploadBegin::filename>("filename"),
    field<&R::UploadBegin::total_len>("total_len"),
};
constexpr json::FieldDesc kUploadEnd[] = {
    field<&R::UploadEnd::id>("id"),
    field<&R::UploadEnd::upload_id>("upload_id"),
};

}  // namespace

json::Result<Request> decode_upload_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::UploadBegin:
      return read_variant<R::UploadBegin>(rest, variant_shape("Request::UploadBegin", kUploadBegin));
    case RequestKind::UploadEnd:
      return read_variant<R::UploadEnd>(rest, variant_shape("Request::UploadEnd", kUploadEnd));
    default: return std::unexpected(json::custom("not an upload request"));
  }
}

}  // namespace ombrel_proto::detail
