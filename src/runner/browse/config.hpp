// The allowed roots and the default working folder of folder browsing, and
// the resolving of a requested folder into a canonical folder inside them.
//
// "Under a root" is a prefix test by path components on canonical paths
// (symbolic links resolved first): /a/b and /a/b/c lie under /a/b, /a/bc
// does not. So a link inside a root that points outside every root is
// refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/browse/error.hpp"

namespace ombrel_runner::browse {

struct BrowseConfig {
  // Canonical existing folders, in the configured order; empty: browsing
  // is off.
  std::vector<std::filesystem::path> roots;
  // Canonical; only when it is a folder under a root (or there is no root).
  std::optional<std::filesystem::path> default_cwd;
  // One text per configured value dropped or degraded, roots first.
  std::vector<std::string> warnings;

  bool browse_enabled() const { return !roots.empty(); }

  // Never fails: problems become warnings.
  static BrowseConfig from_raw(const std::vector<std::string>& roots, const std::optional<std::string>& default_cwd);
};

// The canonical form of a path (links followed). Nothing there: NotFound;
// refused for lack of permission: Blocked; anything else:
// CannotAccess.
std::expected<std::filesystem::path, BrowseError> canonical(std::string_view path);

// Whether a canonical path lies at or under a canonical root.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);
bool lies_under_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The canonical folder a request names, inside the roots. In order: no
// roots, network or device path, not absolute, resolution, not a folder,
// under no root.
std::expected<std::filesystem::path, BrowseError> resolve_within_sandbox(std::string_view path,
                                                                         const BrowseConfig& config);

}  // namespace ombrel_runner::browse
