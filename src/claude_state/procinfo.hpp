// Process information from Linux /proc: the thin platform layer the agent
// state readers need. Kept apart from the readers so that it can move into a
// platform package unchanged.
//
// The forms match what Claude Code itself writes on Linux: the process start
// token is the start time in clock ticks since boot as decimal text (field
// 22 of /proc/<pid>/stat), and the pid domain is
// "linux:<machine id>:pid:[<pid namespace inode>]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel_claude_state::procinfo {

// The start token of a running process; nothing when it cannot be read.
std::optional<std::string> start_token(std::uint32_t pid);

// True when the text has the shape of a start token.
bool is_start_token_shape(std::string_view s);

// This machine's pid domain, computed once; empty when it cannot be told.
const std::string& local_pid_domain();

// The pid domain from its parts: a machine id and the target of
// /proc/self/ns/pid ("pid:[4026531836]").
std::string pid_domain_of(std::string_view machine_id, std::string_view pid_namespace);

// True when a process with the pid exists (also one of another user).
bool process_exists(std::uint32_t pid);

// Every process id, in /proc's listing order; empty when /proc is unreadable.
std::vector<std::uint32_t> list_pids();

// A process's name (its "comm"), nothing when it cannot be read.
std::optional<std::string> process_name(std::uint32_t pid);

// The processes whose name is `name`, in /proc's listing order: what
// `process_name` over `list_pids` gives, read relative to /proc's descriptor
// with three system calls a process, since callers ask every few seconds.
std::vector<std::uint32_t> pids_named(std::string_view name);

// The targets of a process's open file descriptors, in descriptor listing
// order; nothing when the descriptor folder cannot be read.
std::optional<std::vector<std::string>> open_file_targets(std::uint32_t pid);

}  // namespace ombrel_claude_state::procinfo
