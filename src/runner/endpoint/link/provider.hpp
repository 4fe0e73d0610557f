// Provider links: an outside bus provider that connects to the endpoint and
// introduces itself with a hello of kind "provider", its name and the
// credential the user gave it.
//
// The bus keeps the table of connected providers, their credentials and
// their minute windows; the link only asks it. Once accepted, the link
// passes every line here: a provider sends messages and asks the status of
// what it sent (`call`, at most 4 being worked out at once and 12 a
// minute), and settles the messages handed to it (`mailDone`). The bus ends
// the link from its side (a newer connection of the provider, or its
// credential renewed or removed) by queuing `end` and firing the kick.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connector/line.hpp"
#include "runner/endpoint/link/links.hpp"

namespace ombrel_runner::endpoint::link {

// Calls of one provider link being worked out at once.
inline constexpr std::uint32_t kProviderCallsAtOnce = 4;
// The longest text a provider may send, in bytes.
inline constexpr std::size_t kProviderTextMax = 8192;

// A provider link's own state once accepted: the provider's id on the bus
// and the calls of the link being worked out.
struct ProviderConn {
  std::string id;
  std::shared_ptr<std::atomic<std::uint32_t>> busy = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The introduction of a provider: its link state, or the refusal text. On
// acceptance the bus has written the `welcome` line through `writer`.
std::expected<ProviderConn, std::string> provider_hello(Links& links, std::uint64_t conn,
                                                        const ombrel_connector::wire::Hello& hello,
                                                        std::optional<pid_t> pid, const LineSender& writer);

// Acts on one line of an accepted provider; false ends the link.
boost::asio::awaitable<bool> on_provider_line(std::shared_ptr<Links> links, std::uint64_t conn,
                                              const ProviderConn& provider, ombrel_connector::wire::Line line,
                                              const LineSender& writer);

}  // namespace ombrel_runner::endpoint::link
