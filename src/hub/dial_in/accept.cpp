/*
 * Accepts TCP connections and starts a detached `serve_connection` task for each. The tasks share
 * one immutable context and run each on a strand of its own, so handlers within a connection do
 * not run at the same time while separate connections may.
 */
#include "hub/dial_in/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/no_delay.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "transport/keepalive.hpp"

namespace ombrel_hub_engine::dial_in {

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener, AcceptContext context) {
  auto ctx = std::make_shared<const AcceptContext>(std::move(context));
  while (listener->is_open()) {
    // Made before the accept, so the new socket and its task use the same strand.
    asio::any_io_executor strand = asio::make_strand(ctx->ex);
    auto [ec, socket] = co_await listener->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !listener->is_open()) break;
    if (ec) {
      logging::event(logging::Level::warn, kTarget, "dial-in accept failed", {{"error", ec.message()}});
      continue;
    }
    ombrel_transport::arm_keepalive(socket);
    ombrel_config_common::set_no_delay(socket);
    asio::co_spawn(strand, serve_connection(std::move(socket), ctx), asio::detached);
  }
}

}  // namespace ombrel_hub_engine::dial_in
