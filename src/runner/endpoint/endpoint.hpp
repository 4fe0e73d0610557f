// The runner's local endpoint once it serves: the socket's address, the
// published endpoint file (while plugin links are served), and the links.
// Dropping it removes the endpoint file; the accept task and the socket file
// stay (a later runner sweeps the socket once this process is gone).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "connector/address.hpp"
#include "runner/endpoint/listener.hpp"

namespace ombrel_runner::endpoint {

class Endpoint {
 public:
  std::string address;
  std::optional<ombrel_connector::address::Published> published;
  std::shared_ptr<link::Links> links;

  // Publishes the endpoint file when there are links (in `endpoints_dir`
  // when given, else the usual folder), logs "endpoint: listening" and starts
  // the accept task with serve_connection for every connection.
  static std::shared_ptr<Endpoint> serve(const std::shared_ptr<Listener>& listener, Dispatch dispatch,
                                         const std::optional<std::filesystem::path>& endpoints_dir = std::nullopt,
                                         ServeConnection serve_one = {});
};

}  // namespace ombrel_runner::endpoint
