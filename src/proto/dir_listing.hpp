// Folders as replies show them: one listed folder with its entries
// ("dir_listing"), and the result of checking folders ("dirs_checked").
//
// Two presence rules stand out. A DirEntry writes "is_dir":false for a file
// and no "is_dir" key for a folder (a reader takes a missing key as true);
// "executable" is written only when true. A DirListing at the top of the
// allowed area has no "parent" key (never null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json_writer.hpp"

namespace ombrel_proto {

struct DirEntry {
  std::string name;
  std::string path;
  std::uint32_t session_count = 0;
  std::uint32_t running_count = 0;
  bool is_dir = true;       // written only when false
  bool executable = false;  // written only when true
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirListing {
  std::string path;
  std::optional<std::string> parent;  // left out when none
  std::vector<DirEntry> entries;
  bool truncated = false;
  bool fs_root = false;
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

// One folder a client asked about.
struct DirCheck {
  std::string dir;
  bool exists = false;
  bool unknown = false;  // written only when true: the runner could not tell
  friend bool operator==(const DirCheck&, const DirCheck&) = default;
};

void write_value(json::Writer& w, const DirEntry& v);
void write_value(json::Writer& w, const DirListing& v);
void write_value(json::Writer& w, const DirCheck& v);

}  // namespace ombrel_proto
