// Whether a plugin link that claims a Claude Code session comes from that
// session's agent. The plugin only claims a session id; the checks tie it to
// the process tree and to Claude Code's own instance registry: the connecting
// process must be this runner's connector program, started by a process named
// "claude" that the registry knows under the claimed session id, and walking
// up from that agent must reach the child process of one of this runner's
// sessions without passing through another agent.
//
// `gather` reads everything the checks need once (it runs on the blocking
// pool); `judge` is pure, so the order of its rules, which decides the
// refusal a peer sees, is tested on facts built by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "claude_state/instances.hpp"
#include "connector/procs.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::endpoint::verify {

namespace procs = ombrel_connector::procs;

struct Facts {
  std::vector<ombrel_claude_state::ClaudeInstance> instances;
  // The runner's live sessions with their child process ids.
  std::vector<std::pair<session::SessionId, std::int32_t>> sessions;
  // The start token of the connecting process's parent.
  std::optional<std::string> parent_token;
  std::optional<std::filesystem::path> connector;  // canonical
  std::optional<std::filesystem::path> exe;        // canonical
  procs::Table table;
  // Start times (epoch microseconds) and command lines of the connecting
  // process and its ancestors, at most 18 in all.
  std::unordered_map<std::int32_t, std::uint64_t> starts;
  std::unordered_map<std::int32_t, std::string> command_lines;
};

struct Verified {
  session::SessionId session;
  std::int32_t agent_pid = 0;
  bool start_checked = false;
  friend bool operator==(const Verified&, const Verified&) = default;
};
struct NotYet {
  std::string reason;
  friend bool operator==(const NotYet&, const NotYet&) = default;
};
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using Verdict = std::variant<Verified, NotYet, Refused>;

// The last part of a path (after "/" or "\"), ASCII lower case, one ".exe"
// removed.
std::string program_name(std::string_view text);
// The names a process goes by: its short name and its command's first word.
std::vector<std::string> names_of(const Facts& facts, std::int32_t pid);
// Whether a piece of the command line after the first runs `name` (or
// `name`.js).
bool runs_script(std::string_view command_line, std::string_view name);
// "claude", "codex" or none.
std::optional<std::string> agent_kind(const Facts& facts, std::int32_t pid);
// Both start times known and the child's not earlier than the parent's.
bool started_after(const Facts& facts, std::int32_t parent, std::int32_t child);

Facts gather(std::int32_t pid, const std::filesystem::path& claude_home,
             std::vector<std::pair<session::SessionId, std::int32_t>> sessions,
             const std::optional<std::filesystem::path>& connector);

Verdict judge(const Facts& facts, std::int32_t pid, std::string_view claimed_session);

}  // namespace ombrel_runner::endpoint::verify
