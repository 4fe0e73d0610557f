// The edition's home folder: the state root of every later path of this
// one-process edition.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ombrel_ardu_core {

// The pure rule: the explicit folder when given and not empty, unchanged (a
// relative path stays relative); else `.ombrel/ardu` in the home folder; with
// no home folder, `.ombrel/ardu` relative to the working folder.
std::filesystem::path ardu_home_at(const std::optional<std::string>& explicit_folder,
                                   const std::optional<std::filesystem::path>& home);

// The rule over OMBREL_ARDU_HOME and the user's home folder, passed through
// the test-home guard.
std::filesystem::path ardu_home();

}  // namespace ombrel_ardu_core
