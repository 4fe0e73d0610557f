/*
 * Decides whether a connecting process belongs to a session of this runner. Facts about the
 * process, its ancestors and claude's registry are collected first by gather, and judge then
 * reaches its verdict from them. It checks the executable, the parent and the registry record,
 * then climbs the parents until it meets a process the runner lists for a session. NotYet marks
 * registry states that may still change, Refused the other failures.
 */
#include "runner/endpoint/link/verify.hpp"

#include <fmt/format.h>

#include "platform/proc_start.hpp"

namespace ombrel_runner::endpoint::verify {

namespace fs = std::filesystem;
namespace cs = ombrel_claude_state;

namespace {

// The two limits fit together: the walk visits the parent and 15 processes above it and compares
// the last with its own parent, which with the process itself makes 18. Raising the rounds needs
// more gathered.
constexpr int kGatherMax = 18;
constexpr int kWalkRounds = 16;

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The pieces of a text split at any of `seps`, empty pieces left out.
std::vector<std::string_view> pieces(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one past the end, so the last piece is kept without a separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || seps.find(text[i]) != std::string_view::npos) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Resolving links lets two spellings of one file compare equal. A path that cannot be resolved
// gives nothing, which judge refuses.
std::optional<fs::path> canonical(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(*p, ec);
  if (ec) return std::nullopt;
  return c;
}

const cs::ClaudeInstance* instance_of(const Facts& facts, std::int32_t pid) {
  for (const auto& i : facts.instances)
    if (static_cast<std::int64_t>(i.pid) == pid) return &i;
  return nullptr;
}

}  // namespace

// Lower case comes before the suffix test: "C:\bin\Claude.EXE" gives "claude".
std::string program_name(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  std::string name = lower_ascii(std::string(cut == std::string_view::npos ? text : text.substr(cut + 1)));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> names_of(const Facts& facts, std::int32_t pid) {
  std::vector<std::string> out;
  auto it = facts.table.find(pid);
  if (it == facts.table.end()) return out;
  out.push_back(program_name(it->second.name));
  if (auto line = facts.command_lines.find(pid); line != facts.command_lines.end()) {
    auto words = pieces(line->second, " \"");
    if (!words.empty()) out.push_back(program_name(words.front()));
  }
  return out;
}

bool runs_script(std::string_view command_line, std::string_view name) {
  auto words = pieces(command_line, " '\"");
  // Starts at 1 to skip the program itself. In "node /opt/codex.js" the second word matches the
  // name "codex".
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string p = program_name(words[i]);
    if (p == name) return true;
    if (words[i].ends_with(".js") && p == std::string(name) + ".js") return true;
  }
  return false;
}

// Names decide first, then the registry; the command line is consulted only for a node process.
std::optional<std::string> agent_kind(const Facts& facts, std::int32_t pid) {
  const auto names = names_of(facts, pid);
  for (const auto& n : names)
    if (n == "claude") return "claude";
  for (const auto& n : names)
    if (n == "codex") return "codex";
  if (instance_of(facts, pid)) return "claude";
  bool node = false;
  for (const auto& n : names) node = node || n == "node";
  auto line = facts.command_lines.find(pid);
  if (!node || line == facts.command_lines.end()) return std::nullopt;
  std::string text = lower_ascii(line->second);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.find("@anthropic-ai/claude-code/") != std::string::npos || runs_script(text, "claude")) return "claude";
  if (text.find("@openai/codex/") != std::string::npos || runs_script(text, "codex")) return "codex";
  return std::nullopt;
}

// A process id can be reused after a parent exits, and a real parent cannot have started later
// than its child. Starts of 200 for the parent and 100 for the child fail, equal ones pass, and an
// unknown start fails.
bool started_after(const Facts& facts, std::int32_t parent, std::int32_t child) {
  auto p = facts.starts.find(parent);
  auto c = facts.starts.find(child);
  return p != facts.starts.end() && c != facts.starts.end() && c->second >= p->second;
}

Facts gather(std::int32_t pid, const fs::path& claude_home,
             std::vector<std::pair<session::SessionId, std::int32_t>> sessions,
             const std::optional<fs::path>& connector) {
  Facts f;
  f.sessions = std::move(sessions);
  f.table = procs::table();
  std::int32_t at = pid;
  for (int i = 0; i < kGatherMax; ++i) {
    auto it = f.table.find(at);
    if (it == f.table.end()) break;
    // A value that cannot be read is left out and the climb goes on.
    if (auto start = ombrel_platform::process_start_us(at)) f.starts[at] = *start;
    if (auto line = procs::command_line(at)) f.command_lines[at] = std::move(*line);
    const std::int32_t parent = it->second.parent;
    if (parent == 0 || parent == at) break;
    at = parent;
  }
  f.instances = cs::live_instances(ombrel_claude_state::ClaudeHome{claude_home});
  if (auto it = f.table.find(pid); it != f.table.end() && it->second.parent > 0)
    f.parent_token = cs::process_start_token(static_cast<std::uint32_t>(it->second.parent));
  f.connector = canonical(connector);
  if (auto exe = procs::exe_path(pid)) f.exe = canonical(fs::path(*exe));
  return f;
}

Verdict judge(const Facts& facts, std::int32_t pid, std::string_view claimed) {
  // The presence tests matter, since two empty optionals would compare equal.
  if (!facts.connector || !facts.exe || *facts.connector != *facts.exe) return Refused{"not this runner's connector"};
  auto me = facts.table.find(pid);
  if (me == facts.table.end()) return Refused{"not started by claude"};
  const std::int32_t agent = me->second.parent;
  bool named = false;
  for (const auto& n : names_of(facts, agent)) named = named || n == "claude";
  if (!named || !started_after(facts, agent, pid)) return Refused{"not started by claude"};
  const auto* inst = instance_of(facts, agent);
  if (!inst) return NotYet{"claude has no registry record yet"};
  // A record without a start token skips the comparison below; Verified reports which case it was.
  const bool recorded = !inst->proc_start.empty();
  if (recorded && (!facts.parent_token || !cs::same_process(inst->proc_start, facts.parent_token)))
    return Refused{"the registry record is another process's"};
  if (inst->session_id != claimed) return NotYet{fmt::format("claude's registry has session {}", inst->session_id)};

  std::int32_t w = agent;
  std::optional<std::string> kind = "claude";
  for (int round = 0; round < kWalkRounds; ++round) {
    // Passing a non-agent such as a shell clears the kind, so any agent above it is refused. A
    // claude under a claude launcher passes, a claude under a shell under another claude does not.
    if (w != agent) {
      const auto k = agent_kind(facts, w);
      if (!k)
        kind.reset();
      else if (k != kind)
        return Refused{"a claude started inside another claude session"};
    }
    // Tested after the nesting check. The id returned is the runner's own, not the claimed one.
    for (const auto& [id, child] : facts.sessions)
      if (child == w) return Verified{id, agent, recorded};
    auto it = facts.table.find(w);
    if (it == facts.table.end()) break;
    const std::int32_t f = it->second.parent;
    if (f == 0 || f == w || !started_after(facts, f, w)) break;
    w = f;
  }
  return Refused{"not a session of this runner"};
}

}  // namespace ombrel_runner::endpoint::verify
