// The pure path tests of folder browsing: network and device paths, whether
// a recorded folder lies under a root, names a new folder may take, and the
// removal of control characters from names shown to people. None touches
// the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/browse/error.hpp"

namespace ombrel_runner::browse {

// True for UNC and device paths: "\\.\…", "\\?\UNC\…", and anything else
// beginning with "\\" or "//" (letters compared in ASCII upper case), except
// "\\?\…" without UNC. On this system only "//server/…" can be met.
bool has_dangerous_prefix(std::string_view path);

// True when the folder key of `path` lies, component by component, at or
// under the folder key of one of the roots. Links are not followed, so the
// answer does not depend on whether the folder still exists.
bool raw_under_roots(std::string_view path, const std::vector<std::filesystem::path>& roots);

// Keeps characters from U+0020 to U+007E and from U+00A0 up.
std::string strip_controls(std::string_view text);

// None when the name (trimmed of white space) may name a new folder, else
// InvalidName: 1 to 255 bytes, not "." or "..", no "/", "\" or ":", no
// control characters, none of < > " * ? |, no "." at the end, and not a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$) before its first ".".
std::optional<BrowseError> validate_name(std::string_view name);

}  // namespace ombrel_runner::browse
