/*
 * Writes the exposure pair to disk and guards the live copy in memory. The two are independent:
 * save does not touch the runtime object and set writes no file, so a caller that changes the
 * exposure needs both.
 */
#include "hub/hub_settings.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/paths.hpp"
#include "common/private_write.hpp"

namespace ombrel_hub_engine::hub_settings {

namespace paths = ombrel_config_common::paths;

std::string settings_text(const HubSettings& settings) {
  return fmt::format("allow_remote_runners = {}\nadvertise = {}\n", settings.allow_remote_runners,
                     settings.advertise);
}

std::expected<void, Error> save(const HubSettings& settings) {
  auto root = paths::ombrel_dir();
  if (!root) return std::unexpected(root.error());
  const auto file = *root / kFileName;
  auto written = paths::write_secure_atomic(file, settings_text(settings));
  if (!written) {
    return std::unexpected(
        Error{fmt::format("write {}: {}", file.native(), written.error().message()), written.error()});
  }
  return {};
}

bool allows_remote(const std::optional<boost::asio::ip::tcp::endpoint>& outlet) {
  if (!outlet) return false;
  const auto address = outlet->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] != 127;
  return address.to_v6() != boost::asio::ip::address_v6::loopback();
}

SettingsRuntime::SettingsRuntime(bool allow_remote_runners, bool advertise, bool corrupt)
    : pair_{allow_remote_runners, advertise}, corrupt_(corrupt) {}

HubSettings SettingsRuntime::current() const {
  // Both flags are copied under one lock, so a reader cannot see one from before a change and the
  // other from after it.
  std::shared_lock lock(pair_mutex_);
  return pair_;
}

void SettingsRuntime::set(bool allow_remote_runners, bool advertise) {
  std::unique_lock lock(pair_mutex_);
  pair_ = HubSettings{allow_remote_runners, advertise};
}

}  // namespace ombrel_hub_engine::hub_settings
