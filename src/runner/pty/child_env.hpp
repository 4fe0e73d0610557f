// The environment every program the runner starts gets: the runner's own,
// less the variables of agent sessions and of the runner itself, with the
// home folder put back as it was before the edition redirected it, the bus
// helper first on PATH and, in a pseudo-terminal, the terminal type, colour
// support and a UTF-8 character set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/pty/launch_record.hpp"

namespace ombrel_runner::pty {

// A command's environment as the rules see it. Names compare byte for byte.
class ChildEnv {
 public:
  virtual ~ChildEnv() = default;
  virtual void remove_var(std::string_view name) = 0;
  virtual void set_var(std::string_view name, std::string_view value) = 0;
  // The value as the command now has it.
  virtual std::optional<std::string> get_var(std::string_view name) const = 0;
};

// An environment that starts as a copy of the runner's own, in its order;
// names set later are appended.
class CommandEnv final : public ChildEnv {
 public:
  // A copy of this process's environment.
  static CommandEnv inherited();
  CommandEnv() = default;

  void remove_var(std::string_view name) override;
  void set_var(std::string_view name, std::string_view value) override;
  std::optional<std::string> get_var(std::string_view name) const override;

  // "NAME=value" texts for execve.
  std::vector<std::string> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// Forwards every call and records it first: a set as (name, value with
// invalid UTF-8 replaced), a removal as (name, "") whether or not the name
// was present.
class RecordingEnv final : public ChildEnv {
 public:
  explicit RecordingEnv(ChildEnv& inner) : inner_(inner) {}
  void remove_var(std::string_view name) override;
  void set_var(std::string_view name, std::string_view value) override;
  std::optional<std::string> get_var(std::string_view name) const override;
  const std::vector<launch_record::EnvChange>& changes() const { return changes_; }

 private:
  ChildEnv& inner_;
  std::vector<launch_record::EnvChange> changes_;
};

// The 24 names every child loses, in the order they are removed.
extern const std::vector<std::string_view> kRemovedVars;

// The common rules: the removals, OMBREL_HOME as it was before the home
// redirect, and the bus helper first on PATH.
void prepare_child_env(ChildEnv& env);

// Whether a locale value names UTF-8: ASCII upper-cased, "-" removed,
// contains "UTF8".
bool is_utf8_locale(std::string_view value);

// The locale a child gets when its environment names no UTF-8 character set.
// glibc has no locale named "UTF-8"; C.UTF-8 is the one every system ships.
inline constexpr std::string_view kUtf8Ctype = "C.UTF-8";

// The whole sequence for a session's program in a pseudo-terminal: TERM,
// COLORTERM, the common rules, the locale rule, then the launch's own
// entries in order (they win over everything before them).
void prepare_pty_env(ChildEnv& env, const std::vector<std::pair<std::string, std::string>>& own);

}  // namespace ombrel_runner::pty
