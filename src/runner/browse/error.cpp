/*
 * Maps each refusal to its fixed client text; the views point at static text, so callers may keep
 * them.
 */
#include "runner/browse/error.hpp"

namespace ombrel_runner::browse {

std::string_view message(BrowseError error) {
  switch (error) {
    case BrowseError::NotEnabled:
      return "browsing is not enabled on this runner";
    case BrowseError::NotAbsolute:
      return "path must be absolute";
    case BrowseError::NotFound:
      return "path not found";
    case BrowseError::NotADirectory:
      return "not a directory";
    case BrowseError::OutsideRoots:
      return "path is outside the allowed roots";
    case BrowseError::InvalidName:
      return "invalid directory name";
    case BrowseError::AlreadyExists:
      return "directory already exists";
    case BrowseError::Blocked:
      return kFullDiskAccessHint;
    case BrowseError::CannotAccess:
      return "cannot access directory";
  }
  // Reached only by a value outside the listed kinds, such as a cast integer. Without a default
  // label, compilers can warn about a kind left out above.
  return "cannot access directory";
}

}  // namespace ombrel_runner::browse
