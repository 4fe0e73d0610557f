/*
 * Works out which plugins are switched on, where the installed folders lie and which copies are
 * still in use. Folders travel as "--plugin-dir" arguments: args_of() writes them and
 * plugin_dirs_of() reads them back from the sessions' launch arguments for the tidy at start. That
 * tidy asks sessions_view about use, while in_use() asks handed_ and dirs_probe. The public probes
 * and folders have to be set before the manager is shared, as no lock here covers them.
 */
#include "runner/plugins/plugins.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/text.hpp"
#include "runner/plugins/copies.hpp"
#include "runner/pty/flag_probe.hpp"

namespace ombrel_runner::plugins {

namespace fs = std::filesystem;

// Has to hold the same names as kTable: the switches are walked through kTable, the tidy through
// these rows. Minimums differ by row, so 2.1.297 is new enough for the linker but not for the
// connector.
const std::array<Record, 5> kRecords = {{
    {"media-support", std::nullopt, Version{2, 1, 296}, false},
    {"attachment-marks", std::nullopt, Version{2, 1, 296}, false},
    {"linker", std::nullopt, Version{2, 1, 296}, false},
    {"updater", "restart_planned", Version{2, 1, 296}, false},
    {"connector", std::nullopt, Version{2, 1, 299}, true},
}};

bool switched_on(std::string_view name, const Switches& switches) {
  // The table check comes first, so a switch set for an unknown name has no effect.
  bool known = false;
  for (const auto n : kTable) known = known || n == name;
  if (!known) return false;
  // The map compares std::string keys only, hence the temporary string. With no switches at all
  // "linker" is on and "updater" is off.
  if (const auto it = switches.find(std::string(name)); it != switches.end()) return it->second;
  return name != "updater";
}

std::optional<fs::path> beside_exe(const fs::path& exe) {
  // A bare program name has no folder to look beside. For /opt/bin/runner the candidates start at
  // /opt/bin/plugins, then /opt/bin/../Resources/plugins.
  if (!exe.has_parent_path()) return std::nullopt;
  const fs::path dir = exe.parent_path();
  for (const fs::path& cand : {dir / "plugins", dir / ".." / "Resources" / "plugins",
                              dir / ".." / "share" / "ombrel-runner" / "plugins"}) {
    // Keeps is_directory from throwing; a candidate that cannot be examined counts as absent and
    // the next one is tried.
    std::error_code ec;
    if (fs::is_directory(cand, ec)) return cand;
  }
  return std::nullopt;
}

std::optional<fs::path> connector_beside(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  const fs::path p = exe.parent_path() / "ov-connector";
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

std::vector<std::string> args_of(const std::vector<fs::path>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    out.emplace_back("--plugin-dir");
    out.push_back(ombrel_config_common::lossy_utf8(d.native()));
  }
  return out;
}

std::vector<std::string> args_of(const std::vector<Handed>& plugins) {
  std::vector<fs::path> dirs;
  for (const auto& p : plugins) dirs.push_back(p.dir);
  return args_of(dirs);
}

std::vector<fs::path> plugin_dirs_of(const std::vector<std::string>& args) {
  std::vector<fs::path> out;
  // The bound leaves out a last "--plugin-dir" that has no value. A value is itself tested on the
  // next round, so "--plugin-dir --plugin-dir /a" yields both "--plugin-dir" and "/a".
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--plugin-dir") out.emplace_back(args[i + 1]);
  return out;
}

// A null switch cell becomes an empty one, so switches_ can be loaded without a check. claim_ is
// built from the member because the parameter has been moved from by then, which relies on
// copies_dir_ being declared before claim_.
Plugins::Plugins(fs::path copies_dir, std::shared_ptr<SwitchCell> switches, OlderJudge older, Tidier tidy)
    : copies_dir_(std::move(copies_dir)),
      switches_(switches ? std::move(switches) : std::make_shared<SwitchCell>(Switches{})),
      older_(std::move(older)),
      tidy_(std::move(tidy)),
      claim_(copies_dir_) {}

std::shared_ptr<Plugins> Plugins::create(std::optional<fs::path> source, fs::path copies_root, fs::path home,
                                         std::shared_ptr<SwitchCell> switches, transfer::TransferConfig transfer) {
  auto p = std::make_shared<Plugins>(std::move(copies_root), std::move(switches));
  // No Tidier is passed above, so this flag is what makes tidy_at_start() do its own work.
  p->real_ = true;
  p->source = std::move(source);
  p->home = std::move(home);
  if (const char* v = std::getenv("CLAUDE_CONFIG_DIR"); v && ombrel_config_common::is_utf8(v)) p->claude_dir = v;
  std::error_code ec;
  if (auto here = fs::current_path(ec); !ec) p->cwd = here;
  p->version_probe = [](const std::string& program) { return flag_probe::program_says(program, "--version"); };
  // With this answer in_use() reports every path as in use.
  p->dirs_probe = [] { return std::optional<std::vector<std::vector<fs::path>>>(); };
  // While this stands live_dirs() is empty, so the real view has to be in place before
  // tidy_at_start() runs.
  p->sessions_view = [] { return std::optional<std::vector<std::vector<std::string>>>(); };
  p->transfer = std::move(transfer);
  return p;
}

Plugins& Plugins::with_claude_dir(const std::optional<std::string>& dir) {
  if (dir) claude_dir = ombrel_config_common::lossy_utf8(*dir);
  return *this;
}

// Relies on copies_dir_ having no trailing separator: the parent of /state/plugins is /state, but
// that of /state/plugins/ is /state/plugins.
fs::path Plugins::notes_dir() const { return copies_dir_.parent_path() / "updater"; }

std::vector<std::string> Plugins::on() const {
  const auto switches = switches_->load();
  std::vector<std::string> names;
  for (const auto name : kTable)
    if (switched_on(name, *switches)) names.emplace_back(name);
  return names;
}

bool Plugins::updater_on() const {
  const auto switches = switches_->load();
  const auto it = switches->find("updater");
  return it != switches->end() && it->second;
}

fs::path Plugins::note_of(const ombrel_config_common::Uuid& session_id) const {
  return notes_dir() / (session_id.to_string() + ".json");
}

namespace {

// Whether `inner` is `outer` or lies below it, component by component.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared as text, without resolving links or "..": /c/linker/x lies below
  // /c/linker, while /c/linker2 does not.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A folder counts as used when a session names it or anything inside it, so one used slot also
// marks the folder around it.
bool listed_in_use(const std::vector<std::vector<fs::path>>& lists, const fs::path& path) {
  for (const auto& l : lists)
    for (const auto& p : l)
      if (at_or_below(p, path)) return true;
  return false;
}

}  // namespace

std::vector<std::vector<fs::path>> Plugins::live_dirs() const {
  std::vector<std::vector<fs::path>> out;
  if (!sessions_view) return out;
  if (auto view = sessions_view())
    for (const auto& args : *view) out.push_back(plugin_dirs_of(args));
  return out;
}

// A Tidier given from outside wins over the built-in tidy; a manager with neither succeeds without
// doing anything.
std::expected<void, std::string> Plugins::tidy_at_start() const {
  if (tidy_) return tidy_();
  if (!real_) return {};
  tidy_at_start(live_dirs());
  return {};
}

void Plugins::tidy_at_start(const std::vector<std::vector<fs::path>>& lists) const {
  if (!claim_.may_tidy()) return;
  // Held through both passes below, so no other holder of this lock can work on the copies in
  // between.
  std::lock_guard lock(prepare_lock_);
  for (const auto& row : kRecords) {
    const auto print = baked(row.name);
    if (!print) continue;
    copy::tidy(copies_dir_ / std::string(row.name), *print,
               [&](const fs::path& p) { return listed_in_use(lists, p); });
  }
  // The test answers true for the table's own folders, for "locks" and for whatever a listed
  // session uses. It goes by kTable, so a row skipped above for want of a fingerprint still
  // answers true here.
  copy::tidy_strays(copies_dir_, [&](const fs::path& p) {
    for (const auto name : kTable)
      if (p == copies_dir_ / std::string(name)) return true;
    if (p == copies_dir_ / "locks") return true;
    return listed_in_use(lists, p);
  });
}

// `probed` carries the probe's answer between calls: outer none means not asked yet, inner none
// means asked but not known. Passing the same object for several paths runs the probe at most
// once. This takes no lock itself although it reads handed_.
bool Plugins::in_use(const fs::path& path,
                     std::optional<std::optional<std::vector<fs::path>>>& probed) const {
  for (const auto& [p, _] : handed_)
    if (p == path) return true;
  if (!probed) {
    // A slot is free only when the processes probe knows every Claude Code
    // process and none of them uses it: one started outside this runner
    // may hold a copy that no session of this runner names.
    std::optional<std::vector<fs::path>> dirs;
    if (dirs_probe) {
      if (auto lists = dirs_probe()) {
        dirs.emplace();
        for (auto& l : *lists)
          for (auto& d : l) dirs->push_back(std::move(d));
      }
    }
    probed = std::move(dirs);
  }
  // Not knowing counts as in use; an empty but known list goes on to answer false.
  if (!*probed) return true;
  for (const auto& d : **probed)
    if (at_or_below(d, path)) return true;
  return false;
}

}  // namespace ombrel_runner::plugins
