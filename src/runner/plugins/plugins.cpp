#include "runner/plugins/plugins.hpp"

namespace ombrel_runner::plugins {

bool switched_on(std::string_view name, const Switches& switches) {
  if (const auto it = switches.find(std::string(name)); it != switches.end()) return it->second;
  return name != "updater";
}

Plugins::Plugins(std::filesystem::path copies_dir, std::shared_ptr<SwitchCell> switches, OlderJudge older,
                 Tidier tidy)
    : copies_dir_(std::move(copies_dir)),
      switches_(switches ? std::move(switches) : std::make_shared<SwitchCell>(Switches{})),
      older_(std::move(older)),
      tidy_(std::move(tidy)) {}

std::filesystem::path Plugins::notes_dir() const { return copies_dir_.parent_path() / "updater"; }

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

std::filesystem::path Plugins::note_of(const ombrel_config_common::Uuid& session_id) const {
  return notes_dir() / (session_id.to_string() + ".json");
}

std::vector<bool> Plugins::older_sets(const std::vector<SessionLaunch>& launches) const {
  if (!older_) return std::vector<bool>(launches.size(), false);
  auto flags = older_(launches);
  // A judge that answers for fewer sessions leaves the rest not older.
  flags.resize(launches.size(), false);
  return flags;
}

std::expected<void, std::string> Plugins::tidy_at_start() const {
  if (!tidy_) return {};
  return tidy_();
}

}  // namespace ombrel_runner::plugins
