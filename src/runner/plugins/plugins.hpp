// The runner's plugin manager, as far as the automatic restart and the
// older-plugin marks use it: the plugin table, which plugins the live
// settings switch on, where each session's updater note lives, the marks
// lock, and the two blocking jobs the marks run hands to it (judging which
// running sessions were started with older plugin copies, and tidying the
// copies at start).
//
// The copies themselves (gate, fingerprints, copy slots) are prepared by the
// session start side of the manager; until it is in place here, the two
// blocking jobs are given to the manager by whoever builds it, and a manager
// built without them judges no session older and has nothing to tidy.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/uuid.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::plugins {

// The plugin table, in its order.
inline constexpr std::array<std::string_view, 5> kTable = {"media-support", "attachment-marks", "linker", "updater",
                                                           "connector"};

// Plugin name to switch, as the runner settings publish them.
using Switches = std::map<std::string, bool>;
using SwitchCell = state::SwapCell<Switches>;

// Whether a plugin is on: its switch when the settings set one, else on for
// every plugin but the updater.
bool switched_on(std::string_view name, const Switches& switches);

// What judging one running session needs: its session type's program,
// environment and agent, the arguments it was started with, and its own
// Claude Code configuration folder when it was started with one.
struct SessionLaunch {
  std::string program;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> arguments;
  std::optional<std::string> agent;
  std::optional<std::string> claude_config_dir;
  friend bool operator==(const SessionLaunch&, const SessionLaunch&) = default;
};

// One flag per launch, in order: true when that session's plugin set is
// older than what a start of it would get now. Blocking.
using OlderJudge = std::function<std::vector<bool>(const std::vector<SessionLaunch>&)>;
// Tidies the per-runner copies at start. Blocking; an error text on failure.
using Tidier = std::function<std::expected<void, std::string>()>;

class Plugins {
 public:
  // `copies_dir` is the folder "plugins" in the state root; `switches` the
  // settings runtime's live cell of plugin switches.
  Plugins(std::filesystem::path copies_dir, std::shared_ptr<SwitchCell> switches, OlderJudge older = {},
          Tidier tidy = {});

  const std::filesystem::path& copies_dir() const { return copies_dir_; }
  // The folder "updater" beside the copies folder.
  std::filesystem::path notes_dir() const;
  // The names of the plugins switched on now, in table order.
  std::vector<std::string> on() const;
  // Whether the updater plugin is switched on in the settings (no switch:
  // off).
  bool updater_on() const;
  // The path of a session's updater note: `<notes_dir>/<id>.json`, the id
  // hyphenated in lower case.
  std::filesystem::path note_of(const ombrel_config_common::Uuid& session_id) const;
  // One flag per record, in order (blocking).
  std::vector<bool> older_sets(const std::vector<SessionLaunch>& launches) const;
  // Tidies the copies at start (blocking).
  std::expected<void, std::string> tidy_at_start() const;

  // Taken only by the older-plugin marks, for the whole of one run.
  ombrel_config_common::async::AsyncMutex marks_lock;

 private:
  std::filesystem::path copies_dir_;
  std::shared_ptr<SwitchCell> switches_;
  OlderJudge older_;
  Tidier tidy_;
};

}  // namespace ombrel_runner::plugins
