/*
 * Reads bus calls from JSON into Req, and the one-shot line into Call. A constant table describes
 * the fields of each kind that has any; read_req_with finds the op, keeps the other fields in a
 * buffer, and read_fields picks the reader for that op. read_call walks its object itself, takes
 * out `v` and `cap`, buffers the other keys and sends that buffer down the same path. The first
 * step that fails ends the reading, and its error is returned.
 */
#include "connector/bus_call.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "proto/json_content.hpp"

namespace ombrel_connector::bus {

namespace {

using json::field;
using json::Presence;

// One table per kind: the fields in declared order (also the array order).
constexpr json::FieldDesc kSend[] = {
    field<&Req::Send::to>("to"),
    field<&Req::Send::text>("text"),
    field<&Req::Send::re>("re", Presence::OptionalTail),
    field<&Req::Send::level, &ombrel_proto::read_lenient_level>("level", Presence::OptionalTail),
};
constexpr json::FieldDesc kStatus[] = {field<&Req::Status::msg_id>("msg_id")};
constexpr json::FieldDesc kCancel[] = {field<&Req::Cancel::msg_id>("msg_id")};
constexpr json::FieldDesc kRetention[] = {field<&Req::Retention::keep>("keep")};
constexpr json::FieldDesc kAskEnd[] = {field<&Req::AskEnd::why>("why", Presence::Defaulted)};
// `why` stands last because the array form goes by position and only trailing fields may be left
// off there.
constexpr json::FieldDesc kAskSpawn[] = {
    field<&Req::AskSpawn::session_type>("session_type"),
    field<&Req::AskSpawn::cwd>("cwd"),
    field<&Req::AskSpawn::why>("why", Presence::Defaulted),
};
constexpr json::FieldDesc kRename[] = {field<&Req::Rename::name>("name")};
constexpr json::FieldDesc kLang[] = {field<&Req::Lang::stone>("stone")};

// The shape refers to the table through a span and does not own it, so a table must have static
// storage, as those above do.
constexpr json::RecordShape shape(std::string_view name, std::span<const json::FieldDesc> fields) {
  return json::RecordShape{"struct variant", name, fields};
}

// The request is made with V already in place and filled there, so std::get cannot throw. On an
// error the half-filled request is dropped.
template <class V>
json::Result<Req> read_kind(json::Source& rest, const json::RecordShape& s) {
  Req r{V{}};
  if (auto st = json::read_record(rest, s, std::get<V>(r.value)); !st) return std::unexpected(st.error());
  return r;
}

// A kind without fields still hands the rest of the call to the reader, whose error fails the
// call.
template <class V>
json::Result<Req> read_unit_kind(json::Source& rest) {
  if (auto st = json::read_unit_variant(rest); !st) return std::unexpected(st.error());
  return Req{V{}};
}

// Struct and table must be paired by hand in each case: the tables share one element type, so the
// table of another kind would still compile.
json::Result<Req> read_fields(ReqKind kind, json::Source& rest) {
  switch (kind) {
    case ReqKind::List: return read_unit_kind<Req::List>(rest);
    case ReqKind::Send: return read_kind<Req::Send>(rest, shape("Req::Send", kSend));
    case ReqKind::Status: return read_kind<Req::Status>(rest, shape("Req::Status", kStatus));
    case ReqKind::Cancel: return read_kind<Req::Cancel>(rest, shape("Req::Cancel", kCancel));
    case ReqKind::Retention: return read_kind<Req::Retention>(rest, shape("Req::Retention", kRetention));
    case ReqKind::AskEnd: return read_kind<Req::AskEnd>(rest, shape("Req::AskEnd", kAskEnd));
    case ReqKind::AskSpawn: return read_kind<Req::AskSpawn>(rest, shape("Req::AskSpawn", kAskSpawn));
    case ReqKind::Rename: return read_kind<Req::Rename>(rest, shape("Req::Rename", kRename));
    case ReqKind::Lang: return read_kind<Req::Lang>(rest, shape("Req::Lang", kLang));
    case ReqKind::McpUp: return read_unit_kind<Req::McpUp>(rest);
  }
  return std::unexpected(json::custom("no such bus call"));
}

// The op by name; on a bus-call line, whose keys are buffered, also by position.
constexpr json::TaggedShape kReqShape{"op", "Req", kReqOps, {}, false};
constexpr json::TaggedShape kLineReqShape{"op", "Req", kReqOps, {}, true};

// The index found is a position in kReqOps and is cast straight to ReqKind, so both must keep the
// same order: "send" is entry 1 and ReqKind::Send is 1.
json::Result<Req> read_req_with(json::Source& src, const json::TaggedShape& tagged) {
  json::Content rest;
  auto index = json::read_tagged(src, tagged, rest);
  if (!index) return std::unexpected(index.error());
  json::ContentSource fields(rest);
  auto r = read_fields(static_cast<ReqKind>(*index), fields);
  // The fields are read from the buffer after `src` has gone past the value, so the place of an
  // error is set through `src`.
  if (!r) return std::unexpected(src.at_value_end(r.error()));
  return r;
}

}  // namespace

json::Result<Req> read_req(json::Source& src) { return read_req_with(src, kReqShape); }

json::Result<Req> read_req(const nlohmann::json& value) {
  json::TreeSource src(value);
  return read_req(src);
}

json::Result<Call> read_call(std::string_view line) {
  json::TextSource src(line);
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  // Anything but an object is described first, so that the error can name what was found. If the
  // description itself fails, that error is returned instead.
  if (*k != json::Kind::Object) {
    auto u = src.describe_next();
    if (!u) return std::unexpected(u.error());
    return std::unexpected(src.at_value_end(json::invalid_type(*u, "struct Call")));
  }
  if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
  Call call;
  bool have_v = false;
  bool have_cap = false;
  // Every key but the line's own is the call's: kept, repeats included, and
  // read once the whole object is known.
  json::Content rest;
  // The buffer is opened by hand because the loop feeds it key by key; it has to be closed again
  // before it can be read as an object.
  rest.open_object();
  for (;;) {
    auto key = src.next_key();
    // Two different tests: the first catches a reading error, the second an empty key, which marks
    // the end of the object.
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "v") {
      // The repeat is caught before its value is read, so {"v":3,"v":"x"} fails as a duplicate and
      // not as a wrong type.
      if (have_v) return std::unexpected(src.at_container_end(json::duplicate_field("v")));
      have_v = true;
      if (auto s = json::read_value(src, call.v); !s) return std::unexpected(src.at_value_end(s.error()));
    } else if (**key == "cap") {
      if (have_cap) return std::unexpected(src.at_container_end(json::duplicate_field("cap")));
      have_cap = true;
      auto text = src.read_string("a string");
      if (!text) return std::unexpected(text.error());
      call.cap = wire::Credential(std::string(*text));
    } else {
      rest.add_key(**key);
      if (auto s = src.buffer(rest); !s) return std::unexpected(s.error());
    }
  }
  rest.close();
  // Both checks come before the call's own fields are read, so a line that lacks `cap` and also
  // has a bad op reports `cap`. If both are absent, `v` is named.
  if (!have_v) return std::unexpected(src.at_container_end(json::missing_field("v")));
  if (!have_cap) return std::unexpected(src.at_container_end(json::missing_field("cap")));
  json::ContentSource fields(rest);
  auto req = read_req_with(fields, kLineReqShape);
  if (!req) return std::unexpected(src.at_container_end(req.error()));
  call.req = std::move(*req);
  // The object and the line are closed only after the call has been read, so an error in the call
  // is reported ahead of one found here.
  if (auto s = src.end_object(); !s) return std::unexpected(s.error());
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return call;
}

std::string not_a_bus_call(const json::Error& error) { return fmt::format("not a bus call: {}", error.to_string()); }

// These calls arrive as parsed values with no line or column to point at, so only the message is
// used.
std::string not_a_bus_request(const json::Error& error) {
  return fmt::format("not a bus request: {}", error.message);
}

}  // namespace ombrel_connector::bus
