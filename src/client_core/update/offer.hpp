// The "available" status for a release found by a check: its notes cut to
// the sections newer than the running version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client_core/update/state.hpp"

namespace ombrel_client_core::update {

// A version header is "## " then an optional lower-case "v" and a semantic
// version. When at least one header is newer than `running`, the lines of
// newer sections (and those before the first header) are kept, trailing
// white space removed; otherwise the notes stay whole. Blank notes are null.
status::Available offered(std::string version, const std::optional<std::string>& notes, std::string_view running,
                          bool declined);

}  // namespace ombrel_client_core::update
