#include "runner/endpoint/link/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runner/endpoint/serve_connection.hpp"

namespace ombrel_runner::endpoint::link {

namespace asio = boost::asio;

// Until introductions are verified, a link is refused as not yet served.
asio::awaitable<void> serve_link(Handover conn, std::optional<pid_t>, std::shared_ptr<Links>) {
  const std::string line = refusal_line("this runner takes no plugin connections");
  auto buffer = asio::buffer(line);
  co_await asio::async_write(conn.socket, buffer, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  conn.socket.close(ignored);
}

}  // namespace ombrel_runner::endpoint::link
