/*
 * Brings the endpoint up: joined links the bus and the plugin links, and serve records the
 * address, publishes it when there are links, and then starts the listener with the connection
 * handler.
 */
#include "runner/endpoint/endpoint.hpp"

#include <unistd.h>

#include <chrono>

#include "runner/endpoint/serve_connection.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint {

namespace address = ombrel_connector::address;

Dispatch Dispatch::joined(const std::shared_ptr<bus::Bus>& bus, std::shared_ptr<link::Links> links, BusCall call_bus) {
  Dispatch d;
  d.bus = bus;
  // Has to come before links is moved into the result on the next line.
  if (bus && links) links->set_bus_once(bus);
  d.links = std::move(links);
  d.call_bus = std::move(call_bus);
  return d;
}

std::shared_ptr<Endpoint> Endpoint::serve(const std::shared_ptr<Listener>& listener, Dispatch dispatch,
                                          const std::optional<std::filesystem::path>& endpoints_dir,
                                          ServeConnection serve_one) {
  auto ep = std::make_shared<Endpoint>();
  ep->address = listener->path();
  ep->links = dispatch.links;
  if (dispatch.links) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 gives a negative time, which is recorded as 0.
    const address::EndpointFile file{ep->address, static_cast<std::uint32_t>(::getpid()), now < 0 ? 0 : now};
    // A failed publish is only logged: published stays empty and the endpoint still serves whoever
    // knows its address.
    auto published = endpoints_dir ? address::publish_in(*endpoints_dir, file) : address::publish(file);
    if (published)
      ep->published.emplace(std::move(*published));
    else
      log::warn(kEndpointTarget, "endpoint: cannot write the address file", {{"error", published.error()}});
  }
  log::info(kEndpointTarget, "endpoint: listening",
            {{"endpoint", ep->address}, {"bus", !dispatch.bus.expired()}, {"link", dispatch.links != nullptr}});
  if (!serve_one) serve_one = serve_connection;
  // Comes last because dispatch is moved away here, after the log line has read it.
  listener->serve(std::move(dispatch), std::move(serve_one));
  return ep;
}

}  // namespace ombrel_runner::endpoint
