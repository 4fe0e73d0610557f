/*
 * Keeps the on/off values of the diagnostic switches in a store and carries them to the runner's
 * flags, its raw dump and the log filter. One table drives it, and a row's kind decides which of
 * the three its switch reaches. The store comes first: a change is saved before it is applied, and
 * the saved values can be replayed into the process. Listing reads the store again and lays the
 * environment variables over it.
 */
#include "ardu/diag.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "runner/diag.hpp"

namespace ombrel_ardu_core::diag {

namespace log = ombrel_config_common::logging;
namespace runner_diag = ombrel_runner::diag;

namespace {

constexpr std::string_view kTarget = "ombrel_ardu_core";

// Gives null for keys of the other kinds. Each flag row of SWITCHES needs its line here, since
// set() uses the result unchecked.
runner_diag::LogSwitch* runner_flag(std::string_view key) {
  if (key == "runner.attach_log") return &runner_diag::ATTACH_LOG;
  if (key == "runner.state_log") return &runner_diag::STATE_LOG;
  if (key == "runner.osc_log") return &runner_diag::OSC_LOG;
  return nullptr;
}

const Switch* find(std::string_view key) {
  for (const auto& s : SWITCHES) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Present with any value, even empty, forces the switch.
bool forced(const Switch& s) { return s.forced_by != nullptr && std::getenv(s.forced_by) != nullptr; }

}  // namespace

const std::array<Switch, 6> SWITCHES = {{
    {"hub.debug_log", Group::hub, SwitchKind::log, "ombrel_hub_engine=debug", nullptr},
    {"runner.attach_log", Group::runner, SwitchKind::flag, "", "OMBREL_ATTACH_LOG"},
    {"runner.state_log", Group::runner, SwitchKind::flag, "", "OMBREL_STATE_LOG"},
    {"runner.osc_log", Group::runner, SwitchKind::flag, "", "OMBREL_OSC_LOG"},
    {"runner.raw_dump", Group::runner, SwitchKind::dump, "", "OMBREL_DUMP_DIR"},
    {"runner.debug_log", Group::runner, SwitchKind::log, "ombrel_runner=debug", nullptr},
}};

std::string to_json_text(const std::vector<SwitchState>& states) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : states) {
    nlohmann::ordered_json entry;
    entry["key"] = s.key;
    entry["group"] = s.group;
    entry["on"] = s.on;
    entry["forced_by"] = s.forced_by ? nlohmann::ordered_json(*s.forced_by) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  return list.dump();
}

Diag Diag::open(const std::filesystem::path& root) {
  auto store = ombrel_microstore::Store::open(root, "diag");
  if (!store) {
    OMBREL_LOG(log::Level::warn, kTarget, "developer switches: cannot open the store",
               {"error", store.error().message});
    // The object stays usable without a store: stored_on() answers false and set() returns an
    // error.
    return Diag(std::nullopt);
  }
  return Diag(std::move(*store));
}

bool Diag::stored_on(std::string_view key) const { return store_ && store_->get(key) == "1"; }

void Diag::apply_saved() const {
  for (const auto& s : SWITCHES) {
    // Off is pushed as well as on, so a flag set earlier is cleared when the store does not hold
    // "1".
    if (auto* flag = runner_flag(s.key)) flag->set(stored_on(s.key));
    if (s.kind == SwitchKind::dump) runner_diag::RAW_DUMP.set(stored_on(s.key));
  }
  apply_log_switches();
}

// Collects the directives afresh from the store, so a switch turned off drops out by being absent.
// With only hub.debug_log stored as "1", the list is just "ombrel_hub_engine=debug".
void Diag::apply_log_switches() const {
  std::vector<std::string> extra;
  for (const auto& s : SWITCHES) {
    if (s.kind == SwitchKind::log && stored_on(s.key)) extra.emplace_back(s.directive);
  }
  if (!log::set_extra_directives(extra)) {
    OMBREL_LOG(log::Level::debug, kTarget, "developer switches: logging not reloadable here",
               {"extra", fmt::format("{}", fmt::join(extra, ","))});
  }
}

std::vector<SwitchState> Diag::states() const {
  std::vector<SwitchState> states;
  for (const auto& s : SWITCHES) {
    SwitchState state{std::string(s.key), s.group == Group::hub ? "hub" : "runner", stored_on(s.key), std::nullopt};
    if (forced(s)) {
      // The environment wins over the store: with "0" stored for runner.osc_log and OMBREL_OSC_LOG
      // present, the entry reads on and names the variable.
      state.on = true;
      state.forced_by = s.forced_by;
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::expected<void, std::string> Diag::set(std::string_view key, bool on) const {
  const Switch* s = find(key);
  if (s == nullptr) return std::unexpected(fmt::format("unknown developer switch {}", key));
  if (!store_) return std::unexpected(std::string("developer switches cannot be saved here"));
  // Saving must come before the switch below, because apply_log_switches() reads the store, not
  // `on`. A failed save returns with the live setting untouched.
  if (auto stored = store_->set(key, on ? "1" : "0"); !stored) return std::unexpected(stored.error().message);
  switch (s->kind) {
    case SwitchKind::log: apply_log_switches(); break;
    case SwitchKind::flag: runner_flag(key)->set(on); break;
    case SwitchKind::dump: runner_diag::RAW_DUMP.set(on); break;
  }
  OMBREL_LOG(log::Level::info, kTarget, "developer switch", {"key", key}, {"on", on});
  return {};
}

}  // namespace ombrel_ardu_core::diag
