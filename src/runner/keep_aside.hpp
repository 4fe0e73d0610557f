// Keeping an unreadable file out of the way of the next save: the file is
// renamed to "<name>.unreadable-<ms since the epoch>" beside itself, so what
// it held can still be looked at or mended by hand.
#pragma once

#include <filesystem>
#include <string_view>

namespace ombrel_runner::stored {

// Renames `path` aside and logs `kept_message` (warn, fields path and kept)
// under `target`; when the rename fails it logs "the unreadable file could
// not be kept aside" with path and error instead. Gives whether it moved.
bool keep_aside(const std::filesystem::path& path, std::string_view target, std::string_view kept_message);

}  // namespace ombrel_runner::stored
