/*
 * Creates a single folder below the allowed roots: the name is checked before the file system is
 * touched, the parent is resolved, and the result is tested against the roots a second time after
 * creation.
 */
#include "runner/browse/make_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "runner/browse/path_tests.hpp"

namespace ombrel_runner::browse {

std::expected<std::string, BrowseError> make_dir(std::string_view parent, std::string_view name,
                                                 const BrowseConfig& config) {
  if (auto bad = validate_name(name)) return std::unexpected(*bad);
  auto folder = resolve_within_sandbox(parent, config);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path target = *folder / std::string(ombrel_config_common::trim(name));
  // EEXIST comes for whatever already holds the name, a file or a link as well as a folder.
  if (::mkdir(target.c_str(), 0777) != 0)
    return std::unexpected(errno == EEXIST ? BrowseError::AlreadyExists : BrowseError::CannotAccess);
  auto made = canonical(target.native());
  if (!made) return std::unexpected(BrowseError::CannotAccess);
  if (!lies_under_any(*made, config.roots)) {
    ::rmdir(made->c_str());
    return std::unexpected(BrowseError::OutsideRoots);
  }
  return ombrel_config_common::lossy_utf8(made->native());
}

}  // namespace ombrel_runner::browse
