// Where the running application lies, for the self-update: whether its
// bundle (<bundle>/Contents/MacOS/<executable>) sits on a writable volume,
// runs from a translocated read-only copy ("nullfs" mount), or lies on
// another read-only volume such as a disk image.
//
// On Linux the file-system type and mount source come from the mount table
// (/proc/self/mountinfo), the read-only flag from statvfs. A Linux copy is
// an install root instead of a bundle: the folder above `bin/` that holds
// the marker `.ombrel-install`, as the signed package unpacks it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_config_common::location {

struct SiteFacts {
  std::string fs_type;
  bool read_only = false;
  // The mount's source when it names an existing path outside "/dev/".
  std::optional<std::string> mount_from;

  bool operator==(const SiteFacts&) const = default;
};

struct InstallSite {
  enum class Kind { Writable, Translocated, ReadOnly, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> origin;  // Translocated only: the mount's source

  bool operator==(const InstallSite&) const = default;
};

InstallSite install_site(const std::filesystem::path& executable);

// The folder holding Contents/MacOS/<executable>; none for any other shape.
std::optional<std::filesystem::path> bundle_from_executable(const std::filesystem::path& executable);

// The marker file that makes the folder above `bin/` an install root.
inline constexpr std::string_view kInstallMarker = ".ombrel-install";

// The folder above <root>/bin/<executable> when it holds the marker as a
// regular file; none for any other shape.
std::optional<std::filesystem::path> install_root_from_executable(const std::filesystem::path& executable);

// What the file system says about a folder; none when it cannot be examined.
std::optional<SiteFacts> site_facts(const std::filesystem::path& folder);

// The site a bundle with these facts has (none: Unknown).
InstallSite site_of(const std::optional<SiteFacts>& facts);

}  // namespace ombrel_config_common::location
