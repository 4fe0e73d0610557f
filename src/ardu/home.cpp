/*
 * Works out the edition's home folder: it gathers an environment variable and the user's home
 * folder, lets a pure rule choose between them, and has the result checked before a caller sees
 * it.
 */
#include "ardu/home.hpp"

#include <cstdlib>

#include "common/paths.hpp"

namespace ombrel_ardu_core {

namespace paths = ombrel_config_common::paths;

std::filesystem::path ardu_home_at(const std::optional<std::string>& explicit_folder,
                                   const std::optional<std::filesystem::path>& home) {
  if (explicit_folder && !explicit_folder->empty()) return *explicit_folder;
  const std::filesystem::path tail = std::filesystem::path(".ombrel") / "ardu";
  return home ? *home / tail : tail;
}

std::filesystem::path ardu_home() {
  std::optional<std::string> explicit_folder;
  // getenv returns null for an unset variable, and a string must not be built from null. A
  // variable set to empty text gets through, and the rule then treats it as not given.
  if (const char* value = std::getenv("OMBREL_ARDU_HOME")) explicit_folder = value;
  std::filesystem::path home = ardu_home_at(explicit_folder, paths::home_dir());
  paths::guard_test_home(home);
  return home;
}

}  // namespace ombrel_ardu_core
