// Beast's templates for both ends of the in-process link live in this one
// translation unit.
#include "ardu/wire_in_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "ardu/duplex_pipe.hpp"
#include "common/logging.hpp"
#include "common/watched.hpp"
#include "hub/upstream/beast_stream.hpp"
#include "hub/upstream/pool.hpp"
#include "proto/request.hpp"
#include "runner/launch/cli.hpp"
#include "runner/ws/beast_link.hpp"
#include "runner/ws/conn.hpp"
#include "runner/ws/ws_link.hpp"
#include "transport/corked_stream.hpp"

namespace ombrel_ardu_core {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace log = ombrel_config_common::logging;
namespace hub = ombrel_hub_engine;
namespace runner_conn = ombrel_runner::ws::conn;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "ombrel_ardu_core";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both ends hold back the frames of a run, as on a network link: one pass
// through the pipe for each run instead of one per frame.
using CorkedPipe = ombrel_transport::CorkedStream<PipeEnd>;
using PipeSocket = websocket::stream<CorkedPipe>;

// The upgrade both ends need before Beast frames anything, done in memory.
asio::awaitable<boost::system::error_code> upgrade(PipeSocket& server, PipeSocket& client) {
  auto accept = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await server.async_accept(kTuple);
    co_return ec;
  };
  auto handshake = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await client.async_handshake("local", "/", kTuple);
    co_return ec;
  };
  auto [accepted, shaken] = co_await (accept() && handshake());
  co_return accepted ? accepted : shaken;
}

}  // namespace

hub::config::HubConfig in_process_hub_config() {
  hub::config::HubConfig config;
  config.no_key = true;
  config.advertise = false;
  return config;
}

asio::awaitable<std::expected<Joined, std::string>> wire_in_process(asio::any_io_executor ex, JoinOptions options) {
  auto config = options.hub_config ? std::move(*options.hub_config) : in_process_hub_config();
  hub::app::App app = co_await hub::app::App::build(ex, std::move(config));

  auto resolved = ombrel_runner::cli::Resolved::for_ardu();
  resolved.bus_offered = options.bus;
  ombrel_runner::state::StartExtras extras;
  extras.plugins_dir = options.plugins_dir;
  extras.plugin_links = options.endpoint;
  ombrel_runner::state::RunnerState state =
      co_await ombrel_runner::state::RunnerState::build(std::move(resolved), std::move(extras), std::move(options.hooks));
  co_await state.settle_plugins_at_start();

  auto [runner_end, hub_end] = make_duplex_pipe(asio::make_strand(ex), asio::make_strand(ex));
  auto close_link = [runner_close = runner_end.closer(), hub_close = hub_end.closer()] {
    runner_close();
    hub_close();
  };
  PipeSocket server(std::move(runner_end));
  PipeSocket client(std::move(hub_end));
  hub::upstream::beast_stream::configure(client, false);
  // The runner's end as its socket links have it: whole messages (Beast
  // would cut each into 4 KiB pieces) and the plain link's message cap.
  const std::size_t limit = runner_conn::read_message_max(false);
  server.read_message_max(limit);
  server.auto_fragment(false);
  server.binary(true);
  if (auto ec = co_await upgrade(server, client)) {
    co_return std::unexpected(fmt::format("in-process link upgrade failed: {}", ec.message()));
  }

  // The runner's end: its ordinary connection task, as for any client.
  std::shared_ptr<runner_conn::Link> link =
      runner_conn::make_beast_link(std::move(server), limit);
  asio::co_spawn(link->executor(), runner_conn::handle_conn(link, state, nullptr, runner_conn::ClientKind::owner),
                 asio::detached);

  // The hub's end: a runner link with no idle limit, announced on the bus.
  auto stream = std::make_shared<hub::upstream::beast_stream::BeastStream<CorkedPipe>>(std::move(client));
  hub::upstream::conn::LinkOptions link_options;
  link_options.bus = app.bus();
  hub::upstream::conn::RunnerTexts texts{"", "", std::string(ombrel_proto::kRunnerVersion)};
  auto [conn, reader] = hub::upstream::conn::run_tasks_deferred(std::move(stream), std::string(kLocalRunner),
                                                               std::move(texts), app.fanout(), std::move(link_options));
  auto entered = co_await hub::upstream::pool::enter_in_process(app.pool(), conn, std::move(reader), app.bus());
  if (!entered) co_return std::unexpected(entered.error());

  OMBREL_LOG(log::Level::info, kTarget,
             fmt::format("ardu: in-process runner '{}' wired (hub\u2194runner over duplex, zero-port)", kLocalRunner));
  co_return Joined{std::move(app), std::move(state), std::move(close_link)};
}

}  // namespace ombrel_ardu_core
