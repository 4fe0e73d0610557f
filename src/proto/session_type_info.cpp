/*
 * Writes a session type as one JSON object with its parameters nested as an array of objects,
 * using the ParamInfo overload for each element. The caller supplies the writer and places the
 * result.
 */
#include "proto/session_type_info.hpp"

namespace ombrel_proto {

void write_value(json::Writer& w, const ParamInfo& v) {
  w.begin_object()
      .str("name", v.name)
      .str("kind", v.kind)
      .boolean("required", v.required)
      .end_object();
}

void write_value(json::Writer& w, const SessionTypeInfo& v) {
  w.begin_object()
      .str("id", v.id)
      .str("label", v.label)
      .boolean("resumable", v.resumable)
      .boolean("forkable", v.forkable)
      .boolean("grabbable", v.grabbable)
      .boolean("renamable", v.renamable)
      .boolean("needs_params", v.needs_params)
      .boolean("reattaches", v.reattaches)
      .boolean("takes_compact_at", v.takes_compact_at)
      .key("params")
      .begin_array();
  // The array is already open here, so an empty list needs no case of its own.
  for (const auto& p : v.params) write_value(w, p);
  w.end_array().end_object();
}

}  // namespace ombrel_proto
