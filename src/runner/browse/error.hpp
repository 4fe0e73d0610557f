// The refusals of folder browsing and folder creation. Each kind has one
// fixed text, its display form, which is sent to the client as it stands.
//
// The checks of one path run in this order: no roots, network or device
// path, not absolute, resolution (NotFound, Blocked, CannotAccess), not a
// folder, under no root. Folder creation checks the name first.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ombrel_runner::browse {

enum class BrowseError : std::uint8_t {
  NotEnabled,     // no allowed root
  NotAbsolute,    // empty, or not beginning with "/"
  NotFound,       // nothing at the path
  NotADirectory,  // the resolved path is no folder
  OutsideRoots,   // a network or device path, or under no allowed root
  InvalidName,    // the new folder's name fails the name check
  AlreadyExists,  // the new folder exists
  Blocked,        // resolving or listing was refused for lack of permission
  CannotAccess,   // any other failure
};

// The text of Blocked. It names the macOS setting that lifts the refusal;
// the text is part of the wire protocol and is kept on every system.
inline constexpr std::string_view kFullDiskAccessHint =
    "macOS is blocking this folder for a background service — open System Settings › Privacy & Security › "
    "Full Disk Access and add ombrel-runner, then try again";

std::string_view message(BrowseError error);

}  // namespace ombrel_runner::browse

template <>
struct fmt::formatter<ombrel_runner::browse::BrowseError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ombrel_runner::browse::BrowseError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ombrel_runner::browse::message(e), ctx);
  }
};
