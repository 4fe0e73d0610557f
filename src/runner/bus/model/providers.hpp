// Provider parties: outside programs on the bus, "pv-" and their name. The
// list is rebuilt from the engine's specs (program providers first, then the
// connected ones), keeping a connected provider's link state and times by its
// address. A forgotten provider stays listed with its revoke time, and its
// waiting messages and questions go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

struct ProviderSpec {
  std::string name;
  std::string description;
  std::uint32_t max_per_hour = 0;
  bool connected = false;
};

// 1 to 32 lower-case ASCII letters, digits and single inner hyphens; not
// "host" or "bus".
bool provider_name_ok(std::string_view name);
// A provider's address on the bus: "pv-" and its name.
std::string provider_address(std::string_view name);
// The names left out, in order.
std::vector<std::string> set_providers(Registry& r, const std::vector<ProviderSpec>& specs);
std::optional<std::string> provider_name_taken(const Registry& r, std::string_view name);
// The number of queued and in-hand messages and questions dropped.
std::size_t forget_provider(Registry& r, std::string_view address, std::uint64_t now);

}  // namespace ombrel_runner::bus::model
