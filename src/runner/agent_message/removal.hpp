// Taking back the agent files that earlier versions of this system wrote
// into Claude Code's and the Codex CLI's own folders: a skill, two
// permission rules and Codex command rules. A file goes only when its
// contents show this system wrote it; nothing is followed through a
// symbolic link; a settings file is rewritten only with the one rule cut
// out, every other byte kept, and left alone when anything is in doubt.
//
// It runs at every runner start (`take_back_agent_files`) and on the
// desktop shell's `--remove-agent-files` (`remove_agent_files`), which
// first checks that the program lives under this account's home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::agent_message {

inline constexpr std::string_view kTarget = "ombrel_runner::agent_message";

// "ombrel-<12 hex digits of SHA-256 of the lower-cased path>.rules"
std::string codex_rule_file(const std::filesystem::path& helper);

// `start` joined with `names` one at a time, each step looked at without
// following links: none when a step is missing or a link (logged).
std::optional<std::filesystem::path> no_link_path(const std::filesystem::path& start,
                                                  const std::vector<std::string>& names);

void remove_claude_skill(const std::filesystem::path& claude_dir);
void remove_stale_codex_skill(const std::filesystem::path& codex_home, bool helper_switch);
void take_back_at(const std::optional<std::filesystem::path>& install_dir, const std::filesystem::path& claude_dir,
                  const std::filesystem::path& codex_home, bool helper_switch);

// At every start, with the folder of the running executable.
void take_back_agent_files(const std::filesystem::path& claude_dir, const std::filesystem::path& codex_home,
                           bool helper_switch);

// Why this account may not remove the files, or none.
std::optional<std::string> uninstall_refusal(const std::filesystem::path& install_dir,
                                             const std::optional<std::filesystem::path>& home);

// The uninstall command's work; a refusal text on failure.
std::optional<std::string> remove_agent_files_at(const std::filesystem::path& install_dir,
                                                 const std::optional<std::filesystem::path>& home,
                                                 const std::optional<std::filesystem::path>& settings,
                                                 std::filesystem::path claude_dir,
                                                 const std::filesystem::path& codex_home);

// The uninstall command: `folder` holds `.ombrel/runner.toml` (none: no
// settings). Logs its outcome.
void remove_agent_files(const std::optional<std::filesystem::path>& folder);

}  // namespace ombrel_runner::agent_message
