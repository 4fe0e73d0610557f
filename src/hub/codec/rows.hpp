// The two rows that the hub's control events carry, written as compact JSON
// objects with every member in a fixed order:
//
//   RunnerEntry   {"id","label","provider_id","addr","online","kind","version"}
//                 kind "dial_in" or "configured"; every text always written,
//                 empty or not, never null
//   PendingEntry  {"req_id","id","peer","hostname","platform","code","kind",
//                 "locked_after"}
//                 kind "runner" or "client"; "locked_after" only when the
//                 request has the number (0 included), never null
//
// Strings escape the quotation mark, the reverse solidus and the control
// characters below U+0020 (\b \t \n \f \r, else \u00 and two lower-case hex
// digits); everything else is written as its UTF-8 bytes. The writers are
// pure and cannot fail; the event writer of the control channel places the
// rows in its "snapshot", "runner_added" and "pending_added" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json_writer.hpp"

namespace ombrel_hub_engine::codec {

enum class RunnerKind : std::uint8_t { Configured, DialIn };

// One runner as control clients see it.
struct RunnerEntry {
  std::string id;
  std::string label;
  std::string provider_id;
  std::string addr;
  bool online = false;
  RunnerKind kind = RunnerKind::Configured;
  std::string version;
  bool operator==(const RunnerEntry&) const = default;
};

enum class PendingKind : std::uint8_t { Runner, Client };

// One pending pairing request, or a held-back notice (with locked_after).
struct PendingEntry {
  std::string req_id;
  std::string id;
  std::string peer;
  std::string hostname;
  std::string platform;
  std::string code;
  PendingKind kind = PendingKind::Runner;
  std::optional<std::uint32_t> locked_after;
  bool operator==(const PendingEntry&) const = default;
};

// As a value at the writer's place (an array element, or after a key).
void write_row(ombrel_proto::json::Writer& w, const RunnerEntry& row);
void write_row(ombrel_proto::json::Writer& w, const PendingEntry& row);

// Appended to `out` as a whole JSON text.
void append_row(std::string& out, const RunnerEntry& row);
void append_row(std::string& out, const PendingEntry& row);

}  // namespace ombrel_hub_engine::codec
