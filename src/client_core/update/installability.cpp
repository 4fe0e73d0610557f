/*
 * Sorts an executable's path into one of five kinds by where it lies, and turns that kind into
 * JSON for the page, a log string or a refusal text. The path comes in as an optional, normally
 * from running_executable, and an empty one counts as Ok. Only installability asks questions about
 * the path and its volume; the three functions after it just switch on the kind it returned, so a
 * new kind needs a case in each of them.
 */
#include "client_core/update/installability.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/location.hpp"
#include "common/text.hpp"

namespace ombrel_client_core::update {

namespace fs = std::filesystem;
namespace location = ombrel_config_common::location;

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

Installability installability(const std::optional<fs::path>& executable) {
  using Kind = Installability::Kind;
  if (!executable) return {Kind::Ok, std::nullopt};
  const std::string& p = executable->native();
  // This is a plain text test made before the volume is examined, so a package's copy on a
  // read-only /usr is still PackageManager. The closing slashes matter: /usr/bin/x matches, while
  // /usr/local/bin/x and /usrdata/x go on to the checks below.
  if (p.starts_with("/usr/") && !p.starts_with("/usr/local/")) return {Kind::PackageManager, std::nullopt};
  const auto site = location::install_site(*executable);
  switch (site.kind) {
    case location::InstallSite::Kind::ReadOnly: return {Kind::ReadOnly, std::nullopt};
    case location::InstallSite::Kind::Translocated:
      return {Kind::Translocated,
              site.origin ? std::optional<std::string>(ombrel_config_common::lossy_utf8(*site.origin)) : std::nullopt};
    case location::InstallSite::Kind::Writable: return {Kind::Ok, std::nullopt};
    // Leaves the switch instead of returning, so this is the one kind that reaches the folder test
    // below.
    case location::InstallSite::Kind::Unknown: break;
  }
  if (!location::install_root_from_executable(*executable) && !location::bundle_from_executable(*executable))
    return {Kind::NotInstalled, std::nullopt};
  return {Kind::Ok, std::nullopt};  // its volume could not be examined
}

nlohmann::ordered_json installability_json(const Installability& i) {
  using Kind = Installability::Kind;
  nlohmann::ordered_json j;
  switch (i.kind) {
    case Kind::Ok: j["kind"] = "ok"; break;
    case Kind::PackageManager: j["kind"] = "packageManager"; break;
    case Kind::ReadOnly: j["kind"] = "readOnly"; break;
    case Kind::NotInstalled: j["kind"] = "notInstalled"; break;
    case Kind::Translocated:
      j["kind"] = "translocated";
      // The key is present for this kind even without a known origin, then as null.
      j["origin"] = i.origin ? nlohmann::ordered_json(*i.origin) : nlohmann::ordered_json(nullptr);
      break;
  }
  return j;
}

std::string debug_form(const Installability& i) {
  using Kind = Installability::Kind;
  switch (i.kind) {
    case Kind::Ok: return "Ok";
    case Kind::PackageManager: return "PackageManager";
    case Kind::ReadOnly: return "ReadOnly";
    case Kind::NotInstalled: return "NotInstalled";
    case Kind::Translocated:
      // {:?} quotes and escapes the path, so a line break in it cannot split the log field; the
      // doubled braces print as single ones.
      return i.origin ? fmt::format("Translocated {{ origin: Some({:?}) }}", *i.origin)
                      : std::string("Translocated { origin: None }");
  }
  return "Ok";
}

std::optional<std::string> cannot_replace_text(const Installability& i) {
  using Kind = Installability::Kind;
  switch (i.kind) {
    case Kind::Ok: return std::nullopt;
    case Kind::PackageManager:
      return "this copy was installed from a system package — update it through your package manager";
    case Kind::Translocated:
      return "macOS is running this copy from a temporary location, so it cannot replace itself — re-install it by "
             "dragging it from the disk image onto Applications in Finder";
    case Kind::ReadOnly:
      return "this copy is on a read-only volume, so it cannot replace itself — move it to Applications and open it "
             "from there";
    case Kind::NotInstalled: return std::string(kNotInstallRoot);
  }
  return std::nullopt;
}

}  // namespace ombrel_client_core::update
