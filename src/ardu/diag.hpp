// The developer switches: extra diagnostics of the hub and the runner turned
// on in the running app, kept in the small store so they survive restarts.
// Three runner switches and the dump can also be forced on from outside by
// an environment variable; the list says which.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "microstore/store.hpp"

namespace ombrel_ardu_core::diag {

enum class SwitchKind { log, flag, dump };
enum class Group { hub, runner };

struct Switch {
  std::string_view key;
  Group group;
  SwitchKind kind;
  std::string_view directive;  // log switches: the extra filter directive
  const char* forced_by;       // the environment variable that forces it, or none
};

// The six switches, in the order of every list.
extern const std::array<Switch, 6> SWITCHES;

struct SwitchState {
  std::string key;
  std::string group;  // "hub" or "runner"
  bool on = false;
  std::optional<std::string> forced_by;
};

// {"key":…,"group":…,"on":…,"forced_by":…}, in this order.
std::string to_json_text(const std::vector<SwitchState>& states);

class Diag {
 public:
  // The store namespace "diag" on the state root; without it every switch
  // reads off and none can be set.
  static Diag open(const std::filesystem::path& root);

  // Sets the runner's switches and the log filter from the store.
  void apply_saved() const;
  void apply_log_switches() const;
  std::vector<SwitchState> states() const;
  // Stores and applies one switch; the error is the user's text.
  std::expected<void, std::string> set(std::string_view key, bool on) const;

 private:
  explicit Diag(std::optional<ombrel_microstore::Store> store) : store_(std::move(store)) {}
  bool stored_on(std::string_view key) const;

  std::optional<ombrel_microstore::Store> store_;
};

}  // namespace ombrel_ardu_core::diag
