/*
 * Writes folder listings and folder checks as JSON objects, a listing nesting its entries in
 * order.
 */
#include "proto/dir_listing.hpp"

namespace ombrel_proto {

void write_value(json::Writer& w, const DirEntry& v) {
  w.begin_object()
      .str("name", v.name)
      .str("path", v.path)
      .u64("session_count", v.session_count)
      .u64("running_count", v.running_count);
  // Written by hand because flag() puts out a member only when it is true, and here false is the
  // value that must show.
  if (!v.is_dir) w.boolean("is_dir", false);
  w.flag("executable", v.executable).end_object();
}

void write_value(json::Writer& w, const DirListing& v) {
  w.begin_object().str("path", v.path).opt_str("parent", v.parent).key("entries").begin_array();
  for (const auto& e : v.entries) write_value(w, e);
  w.end_array().boolean("truncated", v.truncated).boolean("fs_root", v.fs_root).end_object();
}

void write_value(json::Writer& w, const DirCheck& v) {
  w.begin_object()
      .str("dir", v.dir)
      .boolean("exists", v.exists)
      .flag("unknown", v.unknown)
      .end_object();
}

}  // namespace ombrel_proto
