// Shared pieces of the settings tests: a state root of their own in a
// temporary folder, and the file in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support.hpp"

namespace ombrel_runner::test {

// Sets an environment variable for one scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// OMBREL_HOME in a temporary folder; the state root is its ".ombrel".
struct StateRoot {
  TempDir dir;
  ScopedVar home{"OMBREL_HOME", dir.path().string()};
  std::filesystem::path root() const { return dir.path() / ".ombrel"; }
  std::filesystem::path file() const { return root() / "runner-settings.json"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(root());
    write_file(file(), text);
  }
};

}  // namespace ombrel_runner::test
