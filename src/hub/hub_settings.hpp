// The hub's exposure: whether the outlet listens on every address instead of
// loopback only (`allow_remote_runners`) and whether the hub advertises
// itself by mDNS (`advertise`); the live pair with its version and apply
// lock, and the file `hub-settings.toml` it is saved to.
//
// The file is two lines, written by hand since the TOML library would lay
// it out otherwise:
//
//   allow_remote_runners = true
//   advertise = false
//
// Nothing reads the file back: every start takes the pair from the hub's
// configuration, with version 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/mutex.hpp"
#include "common/error.hpp"

namespace ombrel_hub_engine::hub_settings {

using Error = ombrel_config_common::Error;

inline constexpr std::string_view kFileName = "hub-settings.toml";

struct HubSettings {
  bool allow_remote_runners = false;
  bool advertise = false;
  bool operator==(const HubSettings&) const = default;
};

// The file's text.
std::string settings_text(const HubSettings& settings);

// Writes `hub-settings.toml` in the state root as a private file. Errors:
// the state root's own, or "write {path}: {cause}".
std::expected<void, Error> save(const HubSettings& settings);

// Whether an outlet address opens the hub beyond this machine: an IPv4
// address whose first octet is not 127, or an IPv6 address other than ::1;
// false without an outlet.
bool allows_remote(const std::optional<boost::asio::ip::tcp::endpoint>& outlet);

// The live exposure settings, one per hub.
class SettingsRuntime {
 public:
  SettingsRuntime(bool allow_remote_runners, bool advertise, bool corrupt = false);
  static std::shared_ptr<SettingsRuntime> create(bool allow_remote_runners, bool advertise,
                                                 bool corrupt = false) {
    return std::make_shared<SettingsRuntime>(allow_remote_runners, advertise, corrupt);
  }

  // A copy of the pair; never waits for a change in progress.
  HubSettings current() const;
  // Replaces the pair; only a change's commit calls it.
  void set(bool allow_remote_runners, bool advertise);

  // Committed changes since the start.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // Only a holder of the apply lock writes the version.
  void set_version(std::uint64_t v) { version_.store(v, std::memory_order_release); }

  // Held for the whole of one change, so changes run one at a time.
  ombrel_config_common::async::AsyncMutex& apply_lock() { return apply_lock_; }

  // While true every change is refused as "corrupt".
  bool corrupt() const { return corrupt_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex pair_mutex_;
  HubSettings pair_;
  std::atomic<std::uint64_t> version_{0};
  ombrel_config_common::async::AsyncMutex apply_lock_;
  std::atomic<bool> corrupt_{false};
};

}  // namespace ombrel_hub_engine::hub_settings
