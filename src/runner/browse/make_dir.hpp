// Making one new folder inside the allowed roots. Blocking: run it on a
// bounded worker only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runner/browse/config.hpp"

namespace ombrel_runner::browse {

// Checks the name, resolves the parent inside the roots, makes exactly that
// folder (mode 0777 before the creation mask; missing parents are not made)
// and gives its canonical path. A folder that resolves outside every root
// (the parent was swapped for a link meanwhile) is removed again and
// refused.
std::expected<std::string, BrowseError> make_dir(std::string_view parent, std::string_view name,
                                                 const BrowseConfig& config);

}  // namespace ombrel_runner::browse
