// The runner's plugin manager: the plugin table, which plugins the live
// settings switch on, where the installed folders and the connector program
// are looked for, and everything a session start, the automatic restart and
// the older-plugin marks ask of it.
//
// One manager lives in the runner state for the life of the process. Its
// configuration fields are set while it is built, before it is shared; its
// copies claim, preparation lock and list of handed-out copies are its own
// and guarded inside. Every operation that reads files or runs a program is
// blocking: callers run it on the blocking pool.
//
// A manager built with the plain constructor (tests, benchmarks) may be
// handed the two blocking jobs of the marks run from outside; a manager
// built without them and without `create` judges no session older and has
// nothing to tidy.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/uuid.hpp"
#include "runner/plugins/claim.hpp"
#include "runner/plugins/gate/not_passed.hpp"
#include "runner/plugins/known.hpp"
#include "runner/swap_cell.hpp"
#include "runner/transfer/root.hpp"

namespace ombrel_runner::plugins {

inline constexpr std::string_view kTarget = "ombrel_runner::plugins";

// The plugin table, in its order.
inline constexpr std::array<std::string_view, 5> kTable = {"media-support", "attachment-marks", "linker", "updater",
                                                           "connector"};

// One row of the plugin table.
struct Record {
  std::string_view name;
  std::optional<std::string_view> draws;  // marker a client must show before switching it on
  Version min_claude_code;
  bool needs_connection = false;
  std::optional<std::string_view> claude_name() const { return plugins::claude_name(name); }
};
extern const std::array<Record, 5> kRecords;

// Where Claude Code keeps its managed settings on this system.
inline constexpr std::string_view kManagedDir = "/etc/claude-code";

// Plugin name to switch, as the runner settings publish them.
using Switches = std::map<std::string, bool>;
using SwitchCell = SwapCell<Switches>;

// Whether a plugin is on: its switch when the settings set one, else on for
// every plugin but the updater. A name not in the table is never on.
bool switched_on(std::string_view name, const Switches& switches);

// The installed plugins folder for the executable at `exe`: the first of
// `plugins`, `../Resources/plugins`, `../share/ombrel-runner/plugins` beside
// it that is a folder (links followed), as joined.
std::optional<std::filesystem::path> beside_exe(const std::filesystem::path& exe);
// `ov-connector` beside the executable when it is a regular file.
std::optional<std::filesystem::path> connector_beside(const std::filesystem::path& exe);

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

// What a session start tells the manager about the session.
struct Session {
  std::optional<std::string> agent;
  std::string program;
  std::vector<std::pair<std::string, std::string>> env;  // later entries override earlier ones
  std::optional<std::filesystem::path> cwd;
};

// A plugin handed to a session: its name and the checked copy.
struct Handed {
  std::string name;
  std::filesystem::path dir;
  friend bool operator==(const Handed&, const Handed&) = default;
};

struct StartPlugins {
  std::vector<Handed> plugins;                             // table order
  std::vector<std::pair<std::string, std::string>> env;    // added to the session's environment
  bool pictures = false;                                   // media-support is handed out
};

// "--plugin-dir", dir, … in order.
std::vector<std::string> args_of(const std::vector<std::filesystem::path>& dirs);
std::vector<std::string> args_of(const std::vector<Handed>& plugins);

// The gate's inputs for one plugin and one session.
namespace gate {
struct Installed;
struct Inputs;
}  // namespace gate

// One flag per launch, in order: true when that session's plugin set is
// older than what a start of it would get now. Blocking.
using OlderJudge = std::function<std::vector<bool>(const std::vector<SessionLaunch>&)>;
// Tidies the per-runner copies at start. Blocking; an error text on failure.
using Tidier = std::function<std::expected<void, std::string>()>;
// What a program prints for "--version", or none.
using VersionProbe = std::function<std::optional<std::string>(const std::string& program)>;
// The launch arguments of every live session; none when not known now.
using SessionsView = std::function<std::optional<std::vector<std::vector<std::string>>>()>;
// The processes probe: the `--plugin-dir` folders of every running Claude
// Code process, on this machine, whoever started it; none when not known.
using DirsProbe = std::function<std::optional<std::vector<std::vector<std::filesystem::path>>>()>;

class Plugins {
 public:
  // `copies_dir` is the folder "plugins" in the state root; `switches` the
  // settings runtime's live cell of plugin switches.
  Plugins(std::filesystem::path copies_dir, std::shared_ptr<SwitchCell> switches, OlderJudge older = {},
          Tidier tidy = {});

  // The manager of a running runner: reads no file. The version probe is the
  // flag probe with "--version"; the processes probe always answers that it
  // does not know (this runner's own sessions are not every Claude Code
  // process that may use a copy); the sessions view knows nothing until the
  // start-up replaces it.
  static std::shared_ptr<Plugins> create(std::optional<std::filesystem::path> source,
                                         std::filesystem::path copies_root, std::filesystem::path home,
                                         std::shared_ptr<SwitchCell> switches, transfer::TransferConfig transfer);
  // Replaces the Claude config folder when one is given.
  Plugins& with_claude_dir(const std::optional<std::string>& dir);

  // Configuration, set before the manager is shared.
  std::optional<std::filesystem::path> source;
  std::string managed_dir{kManagedDir};
  std::filesystem::path home;
  std::optional<std::string> claude_dir;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> endpoint_address;
  std::optional<std::filesystem::path> connector_program;
  VersionProbe version_probe;
  // Asked while a copy is prepared: a slot it names no process of is free.
  DirsProbe dirs_probe;
  // The sessions this runner knows, asked only by the tidy at start.
  SessionsView sessions_view;
  // Makes a session's updater note ready; its path as text, or none.
  std::function<std::optional<std::string>(const std::filesystem::path&)> note_ready;
  transfer::TransferConfig transfer;

  const std::filesystem::path& copies_dir() const { return copies_dir_; }
  const std::shared_ptr<SwitchCell>& switches() const { return switches_; }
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

  // The gate's inputs for `row` and the session (blocking).
  gate::Inputs gate_inputs(const Record& row, const Session& session) const;
  // The checked copies a session gets, in table order; refusals are logged.
  std::vector<Handed> passed(const Session& session) const;
  // The plugins, environment and picture switch of one session start.
  StartPlugins for_start(const Session& session, const ombrel_config_common::Uuid& session_id) const;
  // One flag per record, in order (blocking).
  std::vector<bool> older_sets(const std::vector<SessionLaunch>& launches) const;
  // Tidies the copies at start (blocking).
  std::expected<void, std::string> tidy_at_start() const;
  // The same with the plugin folders of the known sessions given.
  void tidy_at_start(const std::vector<std::vector<std::filesystem::path>>& lists) const;

  // The copies role (claimed on first need).
  const Claim& claim() const { return claim_.get(); }

  // Taken only by the older-plugin marks, for the whole of one run.
  ombrel_config_common::async::AsyncMutex marks_lock;

 private:
  bool in_use(const std::filesystem::path& path, std::optional<std::optional<std::vector<std::filesystem::path>>>&
                                                     probed) const;
  std::vector<std::vector<std::filesystem::path>> live_dirs() const;

  std::filesystem::path copies_dir_;
  std::shared_ptr<SwitchCell> switches_;
  OlderJudge older_;
  Tidier tidy_;
  bool real_ = false;  // made by `create`: judges and tidies itself
  mutable CopiesClaim claim_;
  mutable std::mutex prepare_lock_;
  mutable std::mutex handed_lock_;
  mutable std::vector<std::pair<std::filesystem::path, std::chrono::steady_clock::time_point>> handed_;
};

// The plugin folders a session was started with: every argument right after
// "--plugin-dir".
std::vector<std::filesystem::path> plugin_dirs_of(const std::vector<std::string>& args);

}  // namespace ombrel_runner::plugins
