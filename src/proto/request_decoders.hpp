// The field decoders of the request groups, one per requests_<group>.cpp file.
// Each reads the fields of `kind` from the request's buffered rest (an object
// of the members other than "op", or an array of the values after the op).
#pragma once

#include "proto/json_fields.hpp"
#include "proto/request.hpp"

namespace ombrel_proto::detail {

using RequestDecoder = json::Result<Request> (*)(RequestKind kind, json::Source& rest);

json::Result<Request> decode_launch_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_session_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_view_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_restore_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_upload_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_bus_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_browse_request(RequestKind kind, json::Source& rest);
json::Result<Request> decode_settings_request(RequestKind kind, json::Source& rest);

// Reads one kind's record with its field table.
template <class V>
json::Result<Request> read_variant(json::Source& rest, const json::RecordShape& shape) {
  Request r{V{}};
  if (auto s = json::read_record(rest, shape, std::get<V>(r.value)); !s) return std::unexpected(s.error());
  return r;
}

// The shape of a kind's record: "struct variant Request::{name}".
constexpr json::RecordShape variant_shape(std::string_view name, std::span<const json::FieldDesc> fields) {
  return json::RecordShape{"struct variant", name, fields};
}

}  // namespace ombrel_proto::detail
