/*
 * Answers each call with the fixed refusal text, without reading either argument.
 */
#include "client_core/raise_window.hpp"

namespace ombrel_client_core::raise_window {

std::expected<bool, std::string> raise_agent_window(std::uint32_t, const std::vector<std::string>&) {
  return std::unexpected(std::string(kRefusal));
}

}  // namespace ombrel_client_core::raise_window
