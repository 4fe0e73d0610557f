// What the bus keeps between messages besides its queues: lines held for a
// mailbox until its session can take them (Line, a record of the bus model,
// not the plugin link's line), and the addresses of removed mailboxes kept
// under their conversation's key (Retired).
//
// Written forms (keys sorted through the file's value tree):
//   Line     {"chain","id","text"}   chain always, also when empty
//   Retired  {"at","id"}
// Read forms: objects in any key order, or arrays in declared order (a line's
// chain may be left off the end).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "runner/bus/mailbox.hpp"

namespace ombrel_runner::bus::model {

struct Line {
  std::string id;  // made like a message id
  std::string text;
  Chain chain;  // the thread an answer to the line continues
  friend bool operator==(const Line&, const Line&) = default;
};

struct Retired {
  std::string id;  // the address the removed mailbox had
  std::uint64_t at = 0;
  friend bool operator==(const Retired&, const Retired&) = default;
};

// Per mailbox address, oldest first.
using HeldLines = std::map<std::string, std::vector<Line>>;
// Per conversation key.
using RetiredMap = std::map<std::string, Retired>;

extern const json::RecordShape kLine;     // "struct Line", 3 fields
extern const json::RecordShape kRetired;  // "struct Retired", 2 fields

json::Status read_value(json::Source& src, Line& out);
json::Status read_value(json::Source& src, Retired& out);
json::Status read_lines(json::Source& src, HeldLines& out);
json::Status read_retired(json::Source& src, RetiredMap& out);

nlohmann::json to_value(const Line& line);
nlohmann::json to_value(const Retired& retired);

}  // namespace ombrel_runner::bus::model
