/*
 * Defines the built-in session types and works out from a list of types what a connection is shown
 * and which arguments a launch gets. Definitions come from builtin_session_types, which takes its
 * shells from shells_on. Rights and rows are separate steps: catalog_for_grants filters by grant
 * but keeps disabled types, while session_type_catalog drops disabled types and does not look at
 * the grant, so a list for one connection needs both. The functions share no changing state and
 * return fresh values.
 */
#include "runner/launch/config.hpp"

#include <algorithm>
#include <array>

namespace ombrel_runner::config {

namespace {

using Args = std::vector<std::string>;

// Indexed by the numeric value of ParamKind, so the order must match the enum: Host is 0, Screen
// is 3. A new kind needs its name here at the same position.
constexpr std::array<std::string_view, 4> kParamKindNames = {"host", "port", "user", "screen"};

// A substring test, wider than the replacement in substitute: "--id={session_id}" counts here, yet
// substitute passes it on unchanged.
bool holds_history_placeholder(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.find("{session_id}") != std::string::npos || a.find("{prior_session_id}") != std::string::npos;
  });
}

// Asks the shells_on lists themselves, so a shell added there is recognised without a second list
// to keep in step.
bool is_any_shell(std::string_view name) {
  for (HostOs os : {HostOs::Linux, HostOs::MacOs, HostOs::Windows}) {
    for (const auto& s : shells_on(os))
      if (s.id == name) return true;
  }
  return false;
}

}  // namespace

std::string_view param_kind_name(ParamKind kind) { return kParamKindNames[static_cast<std::size_t>(kind)]; }

SessionTypeDef shell_type(std::string name, std::string label, std::vector<std::string> args) {
  SessionTypeDef t;
  // `name` is copied here and moved on the next line; in the other order the id would be taken
  // from a moved-from string.
  t.id = name;
  t.program = std::move(name);
  t.label = std::move(label);
  t.args = std::move(args);
  return t;
}

std::vector<SessionTypeDef> shells_on(HostOs os) {
  std::vector<SessionTypeDef> out;
  switch (os) {
    case HostOs::Linux:
      out.push_back(shell_type("bash", "Bash", {"-il"}));
      out.push_back(shell_type("zsh", "Zsh", {"-il"}));
      out.push_back(shell_type("fish", "Fish", {"-l"}));
      break;
    case HostOs::MacOs:
      out.push_back(shell_type("zsh", "Zsh", {"-il"}));
      out.push_back(shell_type("bash", "Bash", {"-il"}));
      out.push_back(shell_type("fish", "Fish", {"-l"}));
      break;
    case HostOs::Windows:
      out.push_back(shell_type("pwsh", "PowerShell", {"-NoLogo"}));
      out.push_back(shell_type("powershell", "Windows PowerShell", {"-NoLogo"}));
      out.push_back(shell_type("cmd", "Command Prompt", {}));
      break;
  }
  return out;
}

std::vector<SessionTypeDef> builtin_session_types() {
  std::vector<SessionTypeDef> out;

  SessionTypeDef claude;
  claude.id = "claude";
  claude.program = "claude";
  claude.label = "Claude Code";
  claude.args = {"--session-id", "{session_id}"};
  claude.resume_args = Args{"-r", "{session_id}"};
  // A fork names both conversations: with session id "b" and prior id "a", substitute gives
  // --session-id b --fork-session --resume a.
  claude.fork_args = Args{"--session-id", "{session_id}", "--fork-session", "--resume", "{prior_session_id}"};
  claude.env = {{"CLAUDE_CODE_DISABLE_AGENT_VIEW", "1"}};
  claude.agent = "claude";
  out.push_back(std::move(claude));

  SessionTypeDef codex;
  codex.id = "codex";
  codex.program = "codex";
  codex.label = "Codex CLI";
  codex.args = {"--no-daemon"};
  codex.resume_args = Args{"--no-daemon", "resume", "{session_id}"};
  // The new session id is not passed, unlike in the claude fork. The type still counts as having
  // its own history, since the resume and fork forms hold placeholders.
  codex.fork_args = Args{"--no-daemon", "fork", "{prior_session_id}"};
  codex.agent = "codex";
  // Has to be set outright, because an unset value means on.
  codex.session_switch = false;
  out.push_back(std::move(codex));

  const ParamSpec user{"user", false, ParamKind::User};
  const ParamSpec port{"port", false, ParamKind::Port};
  const ParamSpec host{"host", true, ParamKind::Host};

  SessionTypeDef ssh;
  ssh.id = "ssh";
  ssh.program = "ssh";
  ssh.label = "SSH";
  // The order matters: parameters are tested as declared and the first failure is the one
  // reported.
  ssh.params = {user, port, host};
  ssh.grant = "ssh_terminal";
  out.push_back(std::move(ssh));

  SessionTypeDef screen;
  screen.id = "ssh-screen";
  screen.program = "ssh";
  screen.label = "SSH (screen)";
  screen.args = {"-t"};
  // The remote command has to follow the host, hence trailing arguments. With session id "7" the
  // tmux session is "ombrel-7"; -A attaches to it if it exists and creates it otherwise, which is
  // why `reattaches` is set below.
  screen.trailing_args = {"tmux", "new", "-A", "-s", "{screen_session}"};
  screen.params = {user, port, host, ParamSpec{"screen", false, ParamKind::Screen}};
  screen.grant = "ssh_terminal";
  screen.reattaches = true;
  out.push_back(std::move(screen));

  for (auto& s : shells_on(HostOs::MacOs)) out.push_back(std::move(s));
  return out;
}

// One pass, one output per input. A value put in is not scanned again, so a cwd that itself reads
// "{session_id}" stays as it is, and an empty prior id gives an empty argument instead of shifting
// the ones after it.
std::vector<std::string> substitute(const std::vector<std::string>& args, std::string_view session_id,
                                    std::string_view prior_session_id, std::string_view cwd) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (a == "{cwd}") {
      out.emplace_back(cwd);
    } else if (a == "{session_id}") {
      out.emplace_back(session_id);
    } else if (a == "{screen_session}") {
      std::string s = "ombrel-";
      s += session_id;
      out.push_back(std::move(s));
    } else if (a == "{prior_session_id}") {
      out.emplace_back(prior_session_id);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

bool has_own_session_history(const SessionTypeDef& type) {
  return holds_history_placeholder(type.args) || (type.resume_args && holds_history_placeholder(*type.resume_args)) ||
         (type.fork_args && holds_history_placeholder(*type.fork_args));
}

ProgramKind program_kind(std::string_view name) {
  if (name == "claude" || name == "codex") return ProgramKind::Agent;
  if (name == "shell" || is_any_shell(name)) return ProgramKind::Shell;
  return ProgramKind::Other;
}

std::optional<std::string> agent_of(const std::vector<SessionTypeDef>& types, std::string_view id) {
  // The search ends at the first match even if that type has no agent; the built-in names below
  // serve just the ids missing from the list.
  for (const auto& t : types)
    if (t.id == id) return t.agent;
  if (id == "codex") return std::string("codex");
  if (id == "claude") return std::string("claude");
  return std::nullopt;
}

std::vector<SessionTypeDef> catalog_for_grants(const std::vector<SessionTypeDef>& types, const Grants& grants) {
  std::vector<SessionTypeDef> out;
  for (const auto& t : types) {
    // A grant with any other text hides the type from every connection, even one that holds all
    // rights.
    if (!t.grant || (grants.can_ssh_terminal && *t.grant == "ssh_terminal")) out.push_back(t);
  }
  return out;
}

std::optional<SessionTypeRow> catalog_row(const SessionTypeDef& type) {
  if (!type.enabled) return std::nullopt;
  SessionTypeRow row;
  row.id = type.id;
  row.label = type.label.value_or(type.id);
  // Types with parameters count as resumable without a resume form: the built-in ssh type is
  // resumable but, two lines on, not grabbable.
  row.resumable = type.resume_args.has_value() || !type.params.empty();
  row.forkable = type.fork_args.has_value();
  row.grabbable = type.resume_args.has_value();
  // The placeholder "{screen_session}" is not part of the history test, so ssh-screen can be
  // renamed while claude and codex cannot.
  row.renamable = !has_own_session_history(type);
  row.needs_params = !type.params.empty();
  // Comparing the optional with true maps both unset and false to false.
  row.reattaches = type.reattaches == true;
  row.takes_compact_at = type.agent == "claude";
  row.params.reserve(type.params.size());
  for (const auto& p : type.params) row.params.push_back({p.name, std::string(param_kind_name(p.kind)), p.required});
  return row;
}

std::vector<SessionTypeRow> session_type_catalog(const std::vector<SessionTypeDef>& types) {
  std::vector<SessionTypeRow> out;
  for (const auto& t : types) {
    if (auto row = catalog_row(t)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace ombrel_runner::config
