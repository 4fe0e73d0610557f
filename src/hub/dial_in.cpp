/*
 * Accepts TCP connections and at once shuts down and closes each, reading nothing from it, until
 * the listener is closed.
 */
#include "hub/dial_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel_hub_engine::dial_in {

namespace asio = boost::asio;

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener, AcceptContext) {
  while (listener->is_open()) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !listener->is_open()) break;
    // With the listener still open, a failed accept costs only that connection.
    if (ec) continue;
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

}  // namespace ombrel_hub_engine::dial_in
