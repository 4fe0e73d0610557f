// The small store: small values that must survive a restart, one text file
// per key (`<base>/store/<namespace>/<key>`, the value and a newline),
// grouped into one folder per namespace. Namespaces and keys are checked
// before any path is built from them, so no name can leave its folder.
//
// These files are not private: they are written plainly to `<key>.tmp<pid>`
// and renamed over the key. Writes of one process are serialized, so two
// threads never share that temporary file; between processes the last
// rename wins.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ombrel_microstore {

using ombrel_config_common::Error;

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool valid_name(std::string_view name) noexcept;

class Store {
 public:
  // Creates `<base>/store/<namespace>` when missing.
  static std::expected<Store, Error> open(const std::filesystem::path& base,
                                          std::string_view namespace_name);

  // The value, or none for a bad key, a missing, unreadable or non-UTF-8 file.
  std::optional<std::string> get(std::string_view key) const;

  std::expected<void, Error> set(std::string_view key, std::string_view value) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace ombrel_microstore
