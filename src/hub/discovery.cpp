#include "hub/discovery.hpp"

namespace ombrel_discovery {

std::expected<Advertisement, std::string> advertise(std::string_view, std::uint16_t, std::optional<std::uint16_t>,
                                                    std::optional<std::uint16_t>) {
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace ombrel_discovery
