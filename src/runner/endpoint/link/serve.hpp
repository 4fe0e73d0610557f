// The plugin-link connection: a version-4 connection from its hello to its
// end, after the endpoint's first-line reader handed it over.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runner/endpoint/link.hpp"

namespace ombrel_runner::endpoint {
struct Handover;
}

namespace ombrel_runner::endpoint::link {

boost::asio::awaitable<void> serve_link(Handover conn, std::optional<pid_t> pid, std::shared_ptr<Links> links);

}  // namespace ombrel_runner::endpoint::link
