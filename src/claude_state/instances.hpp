// Claude Code's instance records (`sessions/<pid>.json` under its home) and
// whether the process that wrote each record still runs.
//
// On this platform "this machine" is the pid domain Claude Code writes here
// (see procinfo.hpp) or an empty domain; the process start token is the form
// Claude Code writes here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "claude_state/home.hpp"

namespace ombrel_claude_state {

struct ClaudeInstance {
  std::uint32_t pid = 0;
  std::string session_id;
  std::string cwd;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  std::string version;
  std::string kind;
  std::string entrypoint;
  std::string name;
  std::string name_source;
  std::string status;
  std::string waiting_for;
  std::string messaging_socket_path;
  std::string proc_start;
  std::string pid_domain;
  std::filesystem::path path;  // the record file

  bool is_busy() const;
  friend bool operator==(const ClaudeInstance&, const ClaudeInstance&) = default;
};

struct Live {
  friend bool operator==(const Live&, const Live&) = default;
};
struct Dead {
  friend bool operator==(const Dead&, const Dead&) = default;
};
struct RecycledPid {
  std::string recorded;  // the record's procStart
  std::string now;       // the start token of the process that has the pid now
  friend bool operator==(const RecycledPid&, const RecycledPid&) = default;
};
using Liveness = std::variant<Live, Dead, RecycledPid>;

// One record as read from its JSON text; nothing when unreadable.
std::optional<ClaudeInstance> parse_instance_record(std::string_view text);

// Every readable record of a folder, sorted by pid (stable).
std::vector<ClaudeInstance> read_instances_in(const std::filesystem::path& dir);

// Session ids of the daemon's spare sessions (`daemon/roster.json`).
std::unordered_set<std::string> spare_session_ids(const ClaudeHome& home);
std::unordered_set<std::string> parse_spare_session_ids(std::string_view roster);

std::optional<std::string> process_start_token(std::uint32_t pid);

// The start time as a 24-character text in UTC, "Tue Mar  4 05:06:07 2025"
// (the form `TZ=UTC ps -o lstart=` prints), from whole seconds since the
// epoch; and that text for a running process (its start rounded down to the
// second), nothing when it cannot be read. A record that holds this form is
// compared with it.
std::string start_time_text(std::int64_t epoch_seconds);
std::optional<std::string> process_start_time_text(std::uint32_t pid);
bool is_start_time_text(std::string_view s);
bool same_process(std::string_view recorded, const std::optional<std::string>& current);
Liveness instance_liveness(const ClaudeInstance& inst);

// The live records of this machine, ascending pid.
std::vector<ClaudeInstance> live_instances(const ClaudeHome& home);
// The live records, and the records dropped as recycled pids with verdicts.
std::pair<std::vector<ClaudeInstance>, std::vector<std::pair<ClaudeInstance, RecycledPid>>>
live_instances_detailed(const ClaudeHome& home);
// The same with an explicit local pid domain (an empty record domain is
// always local).
std::pair<std::vector<ClaudeInstance>, std::vector<std::pair<ClaudeInstance, RecycledPid>>>
live_instances_detailed(const ClaudeHome& home, std::string_view local_domain);

// Records written under another pid domain than `domain`.
std::vector<ClaudeInstance> foreign_instances_with(const ClaudeHome& home,
                                                   const std::optional<std::string>& domain,
                                                   std::optional<std::int64_t> boot_ms);

bool left_by_a_previous_boot(const ClaudeInstance& inst, const std::optional<std::string>& domain,
                             std::optional<std::int64_t> boot_ms);

// This machine's pid domain as the runner passes it.
std::optional<std::string> local_pid_domain();

}  // namespace ombrel_claude_state
