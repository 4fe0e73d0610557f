// The plugin gate: whether a starting session may get one of the runner's
// plugins. Gathering its inputs reads Claude Code's files and runs
// `claude --version` (blocking, and only for a plugin that can still pass);
// the decision itself only compares, first rule first:
//   not claude, no connection, turned off, no version, too old,
//   installed list unreadable, name taken, settings not JSON naming it,
//   managed settings unreadable, forbidden.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "runner/plugins/claude_files.hpp"
#include "runner/plugins/gate/not_passed.hpp"
#include "runner/plugins/plugins.hpp"

namespace ombrel_runner::plugins::gate {

// The version before "(Claude Code)" on the first line that has one.
std::optional<Version> of_claude_code(std::string_view text);
// The first run of digits and full stops that holds three u32 numbers.
std::optional<Version> find_in(std::string_view text);

struct Inputs {
  bool claude_agent = false;
  bool connection = false;
  bool on = false;
  std::optional<Version> version;
  claude_files::InstalledResult installed = claude_files::Installed{};
  claude_files::Forbidding forbidding = claude_files::Nothing{};
};

// Passed (none) or why not.
std::optional<NotPassed> decide(const Record& row, const Inputs& in);

}  // namespace ombrel_runner::plugins::gate
