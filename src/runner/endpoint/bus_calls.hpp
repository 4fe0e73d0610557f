// What a connection of the endpoint asks of the message bus: the text of one
// version-3 call line and the caller's pid, to one answer. The endpoint holds
// the bus only weakly and knows no more of it than its `handle`; the bus is
// reached through this function, which answers none when the bus is gone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connector/answer.hpp"

namespace ombrel_runner::bus {
class Bus;
}

namespace ombrel_runner::endpoint {

using BusCall = std::function<boost::asio::awaitable<std::optional<ombrel_connector::bus::Answer>>(
    const std::weak_ptr<bus::Bus>& bus, std::string line, std::optional<pid_t> pid)>;

// The call through a bus type's own `handle(std::string line,
// std::optional<pid_t> pid) -> awaitable<Answer>`; instantiated where the bus
// type is complete.
template <class B = bus::Bus>
BusCall call_through_handle() {
  return [](const std::weak_ptr<bus::Bus>& weak, std::string line,
            std::optional<pid_t> pid) -> boost::asio::awaitable<std::optional<ombrel_connector::bus::Answer>> {
    std::shared_ptr<B> bus = weak.lock();
    if (!bus) co_return std::nullopt;
    co_return co_await bus->handle(std::move(line), pid);
  };
}

}  // namespace ombrel_runner::endpoint
