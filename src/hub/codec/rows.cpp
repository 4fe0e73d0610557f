/*
 * Turns runner and pending rows into JSON. Each append_row puts a new writer on the caller's
 * string and leaves the members to the matching write_row, so both ways of writing give the same
 * object.
 */
#include "hub/codec/rows.hpp"

#include <string_view>

namespace ombrel_hub_engine::codec {

namespace json = ::ombrel_proto::json;

namespace {

// Every value but Configured is written as "dial_in", so a new enumerator needs its own case here.
std::string_view kind_name(RunnerKind kind) { return kind == RunnerKind::Configured ? "configured" : "dial_in"; }

std::string_view kind_name(PendingKind kind) { return kind == PendingKind::Runner ? "runner" : "client"; }

}  // namespace

void write_row(json::Writer& w, const RunnerEntry& row) {
  w.begin_object()
      .str("id", row.id)
      .str("label", row.label)
      .str("provider_id", row.provider_id)
      .str("addr", row.addr)
      .boolean("online", row.online)
      .str("kind", kind_name(row.kind))
      .str("version", row.version)
      .end_object();
}

void write_row(json::Writer& w, const PendingEntry& row) {
  w.begin_object()
      .str("req_id", row.req_id)
      .str("id", row.id)
      .str("peer", row.peer)
      .str("hostname", row.hostname)
      .str("platform", row.platform)
      .str("code", row.code)
      .str("kind", kind_name(row.kind));
  // Tests that a number is present, not its value, so 0 is still written.
  if (row.locked_after) w.u64("locked_after", *row.locked_after);
  w.end_object();
}

void append_row(std::string& out, const RunnerEntry& row) {
  json::Writer w(out);
  write_row(w, row);
}

void append_row(std::string& out, const PendingEntry& row) {
  json::Writer w(out);
  write_row(w, row);
}

}  // namespace ombrel_hub_engine::codec
