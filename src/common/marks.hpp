// The switch that hides other makers' marks (logos) in the front end: the
// variable OMBREL_NO_THIRD_PARTY_MARKS or the key `no_third_party_marks` of
// ui.toml in the state root. Either one can switch the marks off.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ombrel_config_common::marks {

// ui.toml's record; other keys are ignored.
struct UiConfig {
  bool no_third_party_marks = false;
};

// Reads the variable and `<folder>/ui.toml` (none: only the variable counts).
bool no_third_party_marks_at(const std::optional<std::filesystem::path>& folder);

// The decision from the variable's text and the file's text, each absent
// when unset or unreadable. A file that does not parse logs a warning and
// counts as false.
bool no_third_party_marks_from(std::optional<std::string_view> variable,
                               std::optional<std::string_view> ui_toml);

}  // namespace ombrel_config_common::marks
