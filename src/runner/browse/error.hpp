// The refusals of folder browsing and folder creation. Each kind has one
// fixed text, which is sent to the client as it stands.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrel_runner::browse {

enum class BrowseError : std::uint8_t {
  NotEnabled,
  NotAbsolute,
  NotFound,
  NotADirectory,
  OutsideRoots,
  InvalidName,
  AlreadyExists,
  PrivacyBlocked,  // the system refused for lack of permission
  Inaccessible,
};

// The hint shown when the system refuses a folder. It names the macOS
// setting that lifts the refusal; the text is part of the wire protocol and
// is kept on every system.
inline constexpr std::string_view kFullDiskAccessHint =
    "macOS is blocking this folder for a background service — open System Settings › Privacy & Security › "
    "Full Disk Access and add ombrel-runner, then try again";

std::string_view message(BrowseError error);

}  // namespace ombrel_runner::browse
