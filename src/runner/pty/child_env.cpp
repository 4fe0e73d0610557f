/*
 * Builds the environment for the programs the runner starts. The rules work on a ChildEnv, so the
 * same sequence can run on a plain list or on a wrapper that records each change and passes it on.
 * Order decides the result: prepare_pty_env sets the terminal variables, runs the common removals
 * and then the locale rule, and puts the launch's entries in last.
 */
#include "runner/pty/child_env.hpp"

#include <cstdlib>
#include <cstring>

#include "runner/agent_message/agent_message.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace ombrel_runner::pty {

const std::vector<std::string_view> kRemovedVars = {
    // Agent sessions' own variables and the ones the runner gives its agent
    // sessions (a launch may set the latter again).
    "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_BRIDGE_SESSION_ID", "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_PID", "CLAUDE_PLUGIN_DATA", "CLAUDE_PLUGIN_ROOT", "CLAUDE_PROJECT_DIR",
    "CLAUDE_ENV_FILE", "OMBREL_ENDPOINT", "OMBREL_CONNECTOR", "OMBREL_UPDATER_NOTE",
    "OMBREL_TRANSFER_DIR", "OMBREL_PICTURE_FILES",
    // The runner's own hand-over and secret variables.
    "OMBREL_HANDOVER_MEMFD", "OMBREL_HANDOVER_BUS", "OMBREL_HANDOVER_LISTEN",
    "OMBREL_HANDOVER_HOME_LOCK", "OMBREL_SERVICE_NO_RESTART_EXIT", "OMBREL_BUS",
    "OMBREL_ENROLL_KEY", "OMBREL_RUNNER_SECRET"};

CommandEnv CommandEnv::inherited() {
  CommandEnv env;
  for (char** e = environ; e && *e; ++e) {
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". Texts without one
    // are skipped.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    // The first occurrence wins, as getenv sees it.
    if (env.get_var(name)) continue;
    env.vars_.emplace_back(std::move(name), std::string(eq + 1));
  }
  return env;
}

void CommandEnv::remove_var(std::string_view name) {
  std::erase_if(vars_, [&](const auto& kv) { return kv.first == name; });
}

// An existing name keeps its place and gets the new value, so a name appears only once in the
// list.
void CommandEnv::set_var(std::string_view name, std::string_view value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> CommandEnv::get_var(std::string_view name) const {
  for (const auto& [n, v] : vars_)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> CommandEnv::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [n, v] : vars_) out.push_back(n + "=" + v);
  return out;
}

void RecordingEnv::remove_var(std::string_view name) {
  changes_.emplace_back(std::string(name), std::string());
  inner_.remove_var(name);
}

void RecordingEnv::set_var(std::string_view name, std::string_view value) {
  // Only the record gets the cleaned text; the command below receives the original bytes.
  changes_.emplace_back(ombrel_config_common::lossy_utf8(name), ombrel_config_common::lossy_utf8(value));
  inner_.set_var(name, value);
}

std::optional<std::string> RecordingEnv::get_var(std::string_view name) const {
  return inner_.get_var(name);
}

void prepare_child_env(ChildEnv& env) {
  for (auto name : kRemovedVars) env.remove_var(name);

  // Two levels of optional: an empty outer one leaves OMBREL_HOME alone, an empty inner one
  // removes it, and a value puts that value back.
  const auto earlier = ombrel_config_common::paths::home_before_redirect();
  if (earlier) {
    if (*earlier)
      env.set_var("OMBREL_HOME", **earlier);
    else
      env.remove_var("OMBREL_HOME");
  }

  std::optional<std::string> path;
  // Read from the runner's own environment, not from env. Without a result from the helper, PATH
  // in env stays as it is.
  if (const char* p = std::getenv("PATH")) path = p;
  if (auto with_helper = agent_message::with_helper_on_path(path)) env.set_var("PATH", *with_helper);
}

// For example "en_US.utf-8" becomes "EN_US.UTF8" and matches. The upper-casing is done by hand, so
// the process's locale has no influence.
bool is_utf8_locale(std::string_view value) {
  std::string up;
  up.reserve(value.size());
  for (char c : value) {
    if (c == '-') continue;
    up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return up.find("UTF8") != std::string::npos;
}

void prepare_pty_env(ChildEnv& env, const std::vector<std::pair<std::string, std::string>>& own) {
  env.set_var("TERM", "xterm-256color");
  env.set_var("COLORTERM", "truecolor");
  prepare_child_env(env);

  // A value that is not UTF-8 counts as absent.
  auto present = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env.get_var(name);
    if (v && !ombrel_config_common::is_utf8(*v)) return std::nullopt;
    return v;
  };
  const auto all = present("LC_ALL");
  const auto ctype = present("LC_CTYPE");
  const auto lang = present("LANG");
  // LC_ALL outranks LC_CTYPE, so setting the latter beside it would change nothing. With only
  // LANG=C present, LC_CTYPE=C.UTF-8 is added and LANG stays.
  const bool utf8_already =
      all.has_value() || (ctype && is_utf8_locale(*ctype)) || (lang && is_utf8_locale(*lang));
  if (!utf8_already) env.set_var("LC_CTYPE", kUtf8Ctype);

  // Comes after the locale rule, which therefore does not see these entries. If a name occurs
  // twice, its last value stays.
  for (const auto& [name, value] : own) env.set_var(name, value);
}

}  // namespace ombrel_runner::pty
