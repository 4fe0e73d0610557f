// The state root and the other folders every part of the system keeps its
// files in, the redirect of the state root to an edition's folder, the home
// guard of tests, and the one lexical test whether a path lies under a folder.
//
// Nothing is cached: each call reads the environment again, so a redirect
// takes effect for every later call in the process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ombrel_config_common::paths {

// The state root: `.ombrel` inside OMBREL_HOME (when set and not empty) or
// else inside the home folder. Created with its missing parents on every call
// and set to mode 0700. Refused under sudo when the nearest existing folder
// on its way up belongs to another account.
std::expected<std::filesystem::path, Error> ombrel_dir();

// OMBREL_ENDPOINTS, else `.ombrel/endpoints` in the home folder; never
// follows OMBREL_HOME. Neither created nor checked.
std::optional<std::filesystem::path> endpoints_dir();

// The home folder: HOME when set and not empty, else the user database's
// record for the real user id.
std::optional<std::filesystem::path> home_dir();

// Points OMBREL_HOME at `folder` for the whole process. The first call
// records what OMBREL_HOME held before, for the environment of children.
// Call it once at start, before other threads read the environment.
void redirect_home(const std::filesystem::path& folder);

// What OMBREL_HOME held before the first redirect:
//   nullopt               no redirect happened (leave a child's OMBREL_HOME alone)
//   optional(nullopt)     it was unset, or already named the folder (remove it)
//   optional(value)       its earlier bytes (set it)
using EarlierHome = std::optional<std::optional<std::string>>;
EarlierHome home_before_redirect();

// The status the process ends with when the home guard finds a breach.
inline constexpr int kGuardExitStatus = 70;

// With OMBREL_TEST_GUARD exactly "1": stops the process (message on standard
// error, exit status kGuardExitStatus) when the home folder lies inside the
// temporary folder or `path` does not. Otherwise does nothing.
void guard_test_home(const std::filesystem::path& path);

// The components of a path as text: "." dropped, ".." removing the one
// before it, the root kept at the front as "/". None when a ".." would climb
// above the path's start.
std::optional<std::vector<std::string>> lexical_components(const std::filesystem::path& path);

// True when `path` lies at or under `base`, compared component by component
// without touching the file system (symbolic links are not resolved).
bool is_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace ombrel_config_common::paths
