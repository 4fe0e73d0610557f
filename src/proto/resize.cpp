/*
 * Decodes a Resize in one pass over the text, with the shape table deciding which fields may be
 * missing. Sizes are kept as sent, so 0 stays 0 until `applied_size` is used.
 */
#include "proto/resize.hpp"

namespace ombrel_proto {

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kResizeFields[] = {
    field<&Resize::session_id>("session_id"),
    field<&Resize::cols>("cols"),
    field<&Resize::rows>("rows"),
    field<&Resize::mode>("mode", Presence::Defaulted),
    field<&Resize::view_id>("view_id", Presence::OptionalTail),
};

}  // namespace

const json::RecordShape kResize{"struct", "Resize", kResizeFields};

json::Result<Resize> decode_resize(std::string_view text) {
  json::TextSource src(text);
  Resize out;
  if (auto s = json::read_record(src, kResize, out); !s) return std::unexpected(s.error());
  // A complete record followed by more text is an error too.
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ombrel_proto
