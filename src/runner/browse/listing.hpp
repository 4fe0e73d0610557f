// Folder listings: inside the allowed roots (`browse`), and anywhere on the
// machine for the system folder picker (`browse_system`).
//
// Both read at most 1,000 entries, in the order the file system gives them,
// skip entries that cannot be read, and sort by name lower-cased by the
// Unicode rules, compared byte by byte and stable. Names are shown with
// invalid UTF-8 replaced by U+FFFD and control characters removed; paths
// keep the control characters. Blocking: run them on bounded workers only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/dir_listing.hpp"
#include "runner/browse/config.hpp"

namespace ombrel_runner::browse {

using DirListing = ombrel_proto::DirListing;
using DirListingEntry = ombrel_proto::DirEntry;

inline constexpr std::size_t kMaxEntries = 1000;

// No path (or white space only): the list of roots. Otherwise the folders
// (and links to folders) of the requested folder inside the roots.
std::expected<DirListing, BrowseError> browse(const std::optional<std::string>& path, const BrowseConfig& config);

// No path (or white space only): the one file-system root "/". Otherwise the
// folders of any folder, folders first; with `include_files` also every
// other entry, marked executable when it is a regular file (links followed)
// with an execute bit.
std::expected<DirListing, BrowseError> browse_system(const std::optional<std::string>& path, bool include_files);

// The sort key of a name: lower-cased by the Unicode rules.
std::string lower_key(std::string_view name);

}  // namespace ombrel_runner::browse
