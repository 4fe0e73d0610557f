// agent_state_dump: prints what the agent-state readers make of the files
// on this machine, as JSON on standard output.
//
//   agent_state_dump claude-meta FILE       meta of one Claude Code transcript
//   agent_state_dump claude-recent          recent Claude Code conversations
//   agent_state_dump claude-projects        ranked Claude Code project folders
//   agent_state_dump codex-meta FILE        meta of one Codex rollout
//   agent_state_dump codex-recent [--max N] recent Codex sessions
//   agent_state_dump codex-live             rollouts held open by "codex" processes
//
// The homes come from CLAUDE_CONFIG_DIR and CODEX_HOME as the readers take
// them. Bad arguments: usage on stderr, exit 2. A file the reader cannot
// read: a message on stderr, exit 1.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "claude_state/history.hpp"
#include "claude_state/home.hpp"
#include "claude_state/transcript.hpp"
#include "codex_state/home.hpp"
#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"

namespace {

namespace cs = ombrel_claude_state;
namespace xs = ombrel_codex_state;
using Json = nlohmann::ordered_json;
using Args = std::span<char* const>;

constexpr int kUsage = 2;
// Also the exit status when standard output cannot be written.
constexpr int kReadFailure = 1;

const char kUsageText[] =
    "usage: agent_state_dump claude-meta FILE\n"
    "       agent_state_dump claude-recent\n"
    "       agent_state_dump claude-projects\n"
    "       agent_state_dump codex-meta FILE\n"
    "       agent_state_dump codex-recent [--max N]\n"
    "       agent_state_dump codex-live\n";

// Returns the exit status, so a handler can refuse its arguments with a single return statement.
int usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int read_failure(std::string_view what, const char* file) {
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "agent_state_dump: cannot read %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               file);
  return kReadFailure;
}

int print(const Json& j) {
  // Agent files may carry invalid UTF-8: replace it rather than fail.
  std::string out = j.dump(2, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is buffered, so a full disk or a closed descriptor may only show at the flush.
  // Without this check the tool could exit with 0 after losing its output.
  return std::fflush(stdout) == 0 ? 0 : kReadFailure;
}

template <typename T>
Json opt(const std::optional<T>& v) {
  // An empty optional becomes null, so the key stays in the output and the objects keep the same
  // shape.
  return v ? Json(*v) : Json(nullptr);
}

Json file_time(const std::optional<cs::files::FileTime>& t) {
  if (!t) return nullptr;
  // Seconds and nanoseconds stay two integers; one floating-point number would lose digits.
  return Json{{"sec", t->sec}, {"nsec", t->nsec}};
}

// Rows of the Claude Code and the Codex lists both pass through here, so a key changed here
// changes the output of both subcommands. Keys print in the order written, because Json is the
// ordered variant.
Json recent_json(const cs::RecentSession& r) {
  return Json{{"session_id", r.session_id}, {"project", r.project},     {"last_prompt", r.last_prompt},
              {"custom_title", r.custom_title}, {"ai_title", r.ai_title}, {"last_ts", r.last_ts},
              {"first_ts", r.first_ts},     {"count", r.count},         {"path_style", r.path_style}};
}

Json recent_list(const std::vector<cs::RecentSession>& rows) {
  // Starts as an explicit array so that no rows print as [] and not as null.
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(recent_json(r));
  return out;
}

// ---- subcommands -------------------------------------------------------------

int claude_meta(Args args) {
  // The arguments no longer include the subcommand's name, so args[0] is FILE.
  if (args.size() != 1) return usage();
  const auto meta = cs::read_transcript_meta(args[0]);
  if (!meta) return read_failure("transcript", args[0]);
  // Stays null when the transcript yields no context; the key is printed either way.
  Json context = nullptr;
  if (const auto& c = meta->context) {
    context = Json{{"used_tokens", c->used_tokens}, {"model", c->model},
                   {"over_200k", c->over_200k},     {"cache_at_ms", opt(c->cache_at_ms)},
                   {"cache_ttl_s", c->cache_ttl_s}};
  }
  return print(Json{{"cwd", meta->cwd},
                    {"custom_title", meta->custom_title},
                    {"ai_title", meta->ai_title},
                    {"version", meta->version},
                    {"gitBranch", meta->git_branch},
                    {"last_type", meta->last_type},
                    {"turn_end_ms", opt(meta->turn_end_ms)},
                    {"context", std::move(context)}});
}

int claude_recent(Args args) {
  if (!args.empty()) return usage();
  // There is no failure answer here: when the reader finds no conversations, the output is an
  // empty array and the exit status is 0.
  return print(recent_list(cs::recent_sessions(cs::ClaudeHome::from_env())));
}

int claude_projects(Args args) {
  if (!args.empty()) return usage();
  return print(Json(cs::ranked_projects(cs::ClaudeHome::from_env())));
}

int codex_meta(Args args) {
  if (args.size() != 1) return usage();
  const auto meta = xs::read_rollout_meta(args[0]);
  if (!meta) return read_failure("rollout", args[0]);
  // A local called usage would hide the function usage(), hence the longer name.
  Json usage_json = nullptr;
  if (const auto& u = meta->usage) {
    usage_json = Json{{"total_tokens", u->total_tokens}, {"context_window", u->context_window}, {"at_ms", u->at_ms}};
  }
  return print(Json{{"session_id", meta->session_id},
                    {"cwd", meta->cwd},
                    {"cwd_key", meta->cwd_key},
                    {"started_ms", meta->started_ms},
                    {"subagent", meta->subagent},
                    {"modified", file_time(meta->modified)},
                    {"state", meta->state},
                    {"usage", std::move(usage_json)},
                    {"turn_end_ms", opt(meta->turn_end_ms)}});
}

int codex_recent(Args args) {
  // Left empty without --max, which hands the choice of a limit to the reader. That differs from
  // "--max 0", which passes a real 0.
  std::optional<std::size_t> max;
  if (!args.empty()) {
    if (args.size() != 2 || std::string_view(args[0]) != "--max") return usage();
    const char* text = args[1];
    const char* end = text + std::strlen(text);
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(text, end, n);
    // The whole argument must be a decimal number. For "12x" parsing stops at the x, so p is not
    // end; "-1", "+5" and an empty string give an error code, and so does a number too large for
    // size_t. All of them end in the usage text.
    if (ec != std::errc() || p != end || p == text) return usage();
    max = n;
  }
  return print(recent_list(xs::codex_recent_sessions(xs::CodexHome::from_env(), max)));
}

int codex_live(Args args) {
  if (!args.empty()) return usage();
  // The index is a named local so that its files stay alive while the loop walks what was found
  // among them.
  const auto index = xs::RolloutIndex::build(xs::CodexHome::from_env());
  Json out = Json::array();
  for (const auto& live : xs::live_among(index.files)) {
    out.push_back(Json{{"session_id", live.session_id}, {"path", live.path}, {"pid", live.pid}});
  }
  return print(out);
}

// Ties a subcommand's name to its handler. A handler gets the arguments after the name, checks
// their number itself and returns the exit status of the process.
struct Command {
  std::string_view name;
  int (*run)(Args);
};

// A new subcommand needs a row here and a line in kUsageText; nothing ties the two together.
constexpr Command kCommands[] = {
    {"claude-meta", claude_meta},   {"claude-recent", claude_recent}, {"claude-projects", claude_projects},
    {"codex-meta", codex_meta},     {"codex-recent", codex_recent},   {"codex-live", codex_live},
};

}  // namespace

int main(int argc, char** argv) {
  // Must come first: it guards the read of argv[1] and keeps argc - 2 below from going negative
  // and turning into a huge size.
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  for (const auto& c : kCommands) {
    // For "codex-recent --max 5" argc is 4, so the handler gets the two arguments "--max" and "5".
    if (c.name == name) return c.run(Args(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  return usage();
}
