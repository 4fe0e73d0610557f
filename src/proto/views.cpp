/*
 * Writes the shared view records as JSON values without a key, so callers can use them as array
 * elements or after a key of their own.
 */
#include "proto/views.hpp"

namespace ombrel_proto {

void write_value(json::Writer& w, SessionActivity a) { w.string(wire_name(a)); }

void write_value(json::Writer& w, const Size& s) {
  w.begin_object().u64("cols", s.cols).u64("rows", s.rows).end_object();
}

void write_value(json::Writer& w, const ViewInfo& v) {
  w.begin_object()
      .uuid("view_id", v.view_id)
      .str("label", v.label)
      .str("kind", wire_name(v.kind))
      .str("access", wire_name(v.access))
      .key("size");
  // Fills the value for the "size" key left open just above.
  write_value(w, v.size);
  w.boolean("is_size_owner", v.is_size_owner).end_object();
}

void write_value(json::Writer& w, const std::vector<ViewInfo>& views) {
  w.begin_array();
  for (const auto& v : views) write_value(w, v);
  w.end_array();
}

}  // namespace ombrel_proto
