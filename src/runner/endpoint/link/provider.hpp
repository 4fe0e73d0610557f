// Provider links: an outside bus provider that connects to the endpoint and
// introduces itself with a hello of kind "provider", its name and the
// credential the bus issued to it.
//
// The bus keeps no table of connected providers yet, so no credential can be
// taken: every introduction is refused, in the order of the checks below,
// and the refusal is logged once the bus is the one that refuses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "connector/line.hpp"
#include "runner/endpoint/link/links.hpp"

namespace ombrel_runner::endpoint::link {

// A provider link's own state once accepted: the provider's id on the bus
// and the calls of the link being worked out.
struct ProviderConn {
  std::string id;
  std::shared_ptr<std::atomic<std::uint32_t>> busy = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The introduction of a provider: its id on the bus, or the refusal text.
std::expected<ProviderConn, std::string> provider_hello(Links& links, std::uint64_t conn,
                                                        const ombrel_connector::wire::Hello& hello,
                                                        std::optional<pid_t> pid);

}  // namespace ombrel_runner::endpoint::link
