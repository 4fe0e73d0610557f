// Shared pieces of the settings tests: a state root of their own in a
// temporary folder, and the file in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_env.hpp"
#include "support.hpp"

namespace ombrel_runner::test {

// OMBREL_HOME in a temporary folder; the state root is its ".ombrel".
struct StateRoot {
  TempDir dir;
  ombrel_test::ScopedEnv home{"OMBREL_HOME", dir.path().string()};
  std::filesystem::path root() const { return dir.path() / ".ombrel"; }
  std::filesystem::path file() const { return root() / "runner-settings.json"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(root());
    write_file(file(), text);
  }
};

}  // namespace ombrel_runner::test
