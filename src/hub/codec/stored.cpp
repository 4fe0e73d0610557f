/*
 * Converts stored documents between text and values without touching a file. Workspaces pass
 * through the JSON kit, driven by a field table. The registry is parsed as TOML, then read_clients
 * walks the rows, read_client_entry takes one row apart and text_of checks each string; the first
 * failure travels back up unchanged.
 */
#include "hub/codec/stored.hpp"

#include <fmt/format.h>

#include <sstream>
#include <toml.hpp>

#include "proto/json_fields.hpp"
#include "proto/json_reader.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_hub_engine::codec {

namespace {

// These keys must match the ones write_stored_workspace writes, or documents already stored stop
// reading. A new member also changes the StoredWorkspace count in kNamedShapes.
constexpr json::FieldDesc kStoredFields[] = {
    json::field<&StoredWorkspace::version>("version"),
    json::field<&StoredWorkspace::workspace>("workspace"),
};
const json::RecordShape kStoredShape{"struct", "StoredWorkspace", kStoredFields};

constexpr std::string_view kSequence = "a sequence";
const std::string kClientEntry = record("ClientEntry");

// How a TOML value is named in a failure.
std::string_view kind_of(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "floating point";
    case toml::value_t::string: return "string";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: return "date-time";
    case toml::value_t::array: return "sequence";
    case toml::value_t::table: return "map";
    case toml::value_t::empty: break;
  }
  return "nothing";
}

// The zeros fill line and column: a failure made here carries no place in the text.
DecodeFailure failure(std::string message) { return DecodeFailure{std::move(message), 0, 0}; }

DecodeFailure wrong_kind(const toml::value& v, std::string_view expected) {
  return failure(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

Decoded<std::string> text_of(const toml::value& v) {
  // Nothing is converted: a number here fails with "invalid type: integer, expected a string".
  if (!v.is_string()) return std::unexpected(wrong_kind(v, "a string"));
  return v.as_string().str;
}

// A row: a table with both keys (others skipped), or an array whose first
// two elements are the id and the secret (further ones ignored).
Decoded<ClientEntry> read_client_entry(const toml::value& row) {
  ClientEntry entry;
  if (row.is_table()) {
    const auto& table = row.as_table();
    std::string* members[] = {&entry.id, &entry.secret};
    const std::string_view keys[] = {"id", "secret"};
    // The two arrays run in parallel and must keep the same order. The id is checked first, so an
    // empty table reports "id" as the missing field.
    for (std::size_t i = 0; i < 2; ++i) {
      const auto it = table.find(std::string(keys[i]));
      if (it == table.end()) return std::unexpected(json::missing_field(keys[i]));
      auto text = text_of(it->second);
      if (!text) return std::unexpected(text.error());
      *members[i] = std::move(*text);
    }
    return entry;
  }
  if (row.is_array()) {
    const auto& items = row.as_array();
    // Guards the two index accesses below. A row of one element fails with "invalid length 1,
    // expected struct ClientEntry with 2 elements".
    if (items.size() < 2) return std::unexpected(json::invalid_length(items.size(), json::with_elements(kClientEntry, 2)));
    auto id = text_of(items[0]);
    if (!id) return std::unexpected(id.error());
    auto secret = text_of(items[1]);
    if (!secret) return std::unexpected(secret.error());
    return ClientEntry{std::move(*id), std::move(*secret)};
  }
  return std::unexpected(wrong_kind(row, kClientEntry));
}

// The "clients" item: table sections and array values are both arrays here.
Decoded<std::vector<ClientEntry>> read_clients(const toml::value& item) {
  if (!item.is_array()) return std::unexpected(wrong_kind(item, kSequence));
  std::vector<ClientEntry> rows;
  rows.reserve(item.as_array().size());
  for (const auto& row : item.as_array()) {
    auto entry = read_client_entry(row);
    if (!entry) return std::unexpected(entry.error());
    rows.push_back(std::move(*entry));
  }
  return rows;
}

}  // namespace

std::string write_stored_workspace(std::uint64_t version, std::string_view workspace) {
  std::string out;
  // The fixed text takes 27 bytes, so 40 leaves room for a version of 13 digits, and the extra
  // eighth is for escapes. This is only an estimate; the string grows when it needs more.
  out.reserve(workspace.size() + workspace.size() / 8 + 40);
  json::Writer(out).begin_object().u64("version", version).str("workspace", workspace).end_object();
  return out;
}

Decoded<StoredWorkspace> read_stored_workspace(std::string_view text) {
  json::TextSource src(text);
  StoredWorkspace out;
  if (auto s = json::read_record(src, kStoredShape, out); !s) return std::unexpected(s.error());
  // Reading the record ends with its closing bracket, so this call is what refuses further text
  // after the value.
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return out;
}

Decoded<std::vector<ClientEntry>> read_registry_file(std::string_view text) {
  toml::value doc;
  try {
    std::istringstream in{std::string(text)};
    // The name only labels the parser's messages; no file of that name is opened.
    doc = toml::parse(in, "hub-registry.toml");
  } catch (const std::exception& e) {
    // Only the first line: the TOML reader's further lines quote the file,
    // and a quoted line may hold a secret, which must never reach a log.
    const std::string_view what = e.what();
    // With no line break, find gives npos and substr keeps the whole message.
    return std::unexpected(failure(std::string(what.substr(0, what.find('\n')))));
  }
  const auto& top = doc.as_table();
  const auto clients = top.find("clients");
  if (clients == top.end()) return std::vector<ClientEntry>{};
  return read_clients(clients->second);
}

}  // namespace ombrel_hub_engine::codec
