// Whether this copy can replace itself. A Linux copy replaces itself only
// as an install root (see common/location.hpp) on a writable file system;
// one under /usr/ (not /usr/local/) belongs to a system package and is
// updated by the package manager. A copy in no install folder at all (a
// build tree's, a program copied out on its own) has nothing an update could
// replace: it is NotInstalled, so that the page says it cannot update itself
// instead of offering an install that can only fail. Translocation is a
// macOS matter and never comes up here, but the kind stays in the vocabulary
// the page shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel_client_core::update {

inline constexpr std::string_view kNotInstallRoot =
    "this copy is not in an install folder (no .ombrel-install beside bin/)";

struct Installability {
  enum class Kind { Ok, PackageManager, Translocated, ReadOnly, NotInstalled };
  Kind kind = Kind::Ok;
  std::optional<std::string> origin;  // Translocated only

  bool operator==(const Installability&) const = default;
};

// The running program's path (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> running_executable();

// About the executable at `executable`; Ok when it is unknown, or when its
// install folder's volume cannot be examined.
Installability installability(const std::optional<std::filesystem::path>& executable);

nlohmann::ordered_json installability_json(const Installability& i);
// For log fields: Ok, PackageManager, ReadOnly, NotInstalled,
// Translocated { origin: … }.
std::string debug_form(const Installability& i);
// Why `update_install` refuses such a copy; none for Ok.
std::optional<std::string> cannot_replace_text(const Installability& i);

}  // namespace ombrel_client_core::update
