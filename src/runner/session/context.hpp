// The launch-time readers of a session's context-window settings: what its
// command line and environment say about the auto-compact window and the
// model. The fill that uses them belongs to the agent monitors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel_runner::context {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The value as the session will see it: its own entries first (an empty value
// there means none and hides the runner's), then the runner's environment
// (unset, empty or not UTF-8: none).
std::optional<std::string> session_env(const EnvEntries& own, std::string_view name);

// CLAUDE_CODE_AUTO_COMPACT_WINDOW: the leading decimal digits of the trimmed
// value, clamped to 100,000..1,000,000.
std::optional<std::uint64_t> compact_env(std::string_view value);

struct CompactFlag {
  enum class Kind : std::uint8_t { None, Auto, Value };
  Kind kind = Kind::None;
  std::uint64_t tokens = 0;
  friend bool operator==(const CompactFlag&, const CompactFlag&) = default;
};

// The --autocompact value: "auto", a k or m suffix, a bare 100..1000 meaning
// thousands; clamped to 100,000..1,000,000. None when it does not read.
CompactFlag compact_flag(std::string_view value);

// A context window in tokens, clamped to 100,000..1,000,000.
std::uint64_t clamp_window(std::uint64_t tokens);

// The model named by the Claude settings files, computed once per session.
struct SettingsModelCell {
  std::once_flag once;
  std::optional<std::string> model;
};

// The first non-empty model seen in a session's readings and whether a
// different one was seen since.
struct FirstModelCell {
  std::mutex mutex;
  std::string model;
  bool changed = false;
};

// What the context-window reader needs of one session, fixed at its start.
struct Launch {
  std::optional<std::uint64_t> compact_env;
  CompactFlag compact_flag;
  std::optional<std::string> model_flag;
  std::optional<std::string> model_env;
  std::optional<std::string> claude_config_dir;
  std::shared_ptr<SettingsModelCell> settings_model = std::make_shared<SettingsModelCell>();
  std::shared_ptr<FirstModelCell> first_model = std::make_shared<FirstModelCell>();
};

// Builds the launch context from the program's arguments and the session
// type's own environment entries, by the scans a session start makes.
Launch launch_context(const std::vector<std::string>& args, const EnvEntries& own);

}  // namespace ombrel_runner::context
