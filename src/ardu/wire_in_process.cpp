// The join of the hub and the runner; the WebSocket ends of their link are
// in pipe_websocket.hpp.
#include "ardu/wire_in_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "ardu/duplex_pipe.hpp"
#include "ardu/pipe_websocket.hpp"
#include "common/async/serialized.hpp"
#include "common/logging.hpp"
#include "hub/upstream/pool.hpp"
#include "proto/request.hpp"
#include "runner/launch/cli.hpp"
#include "runner/ws/conn.hpp"

namespace ombrel_ardu_core {

namespace asio = boost::asio;
namespace log = ombrel_config_common::logging;
namespace hub = ombrel_hub_engine;
namespace runner_conn = ombrel_runner::ws::conn;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "ombrel_ardu_core";

}  // namespace

// Fields not set here keep the defaults of HubConfig.
hub::config::HubConfig in_process_hub_config() {
  hub::config::HubConfig config;
  config.no_key = true;
  config.advertise = false;
  return config;
}

asio::awaitable<std::expected<Joined, std::string>> wire_in_process(asio::any_io_executor ex, JoinOptions options) {
  // The given configuration is moved out of the options, so options.hub_config must not be read
  // after this line.
  auto config = options.hub_config ? std::move(*options.hub_config) : in_process_hub_config();
  hub::app::App app = co_await hub::app::App::build(ex, std::move(config));

  auto resolved = ombrel_runner::cli::Resolved::for_ardu();
  resolved.bus_offered = options.bus;
  ombrel_runner::state::StartExtras extras;
  extras.plugins_dir = options.plugins_dir;
  extras.plugin_links = options.endpoint;
  ombrel_runner::state::RunnerState state =
      co_await ombrel_runner::state::RunnerState::build(std::move(resolved), std::move(extras), std::move(options.hooks));
  // This finishes before the pipe exists, so the runner serves nothing over the link until its
  // plugins have settled.
  co_await state.settle_plugins_at_start();

  // Each end gets its own strand: handlers of one end do not overlap even when several threads run
  // `ex`, while the two ends can still make progress independently.
  auto [runner_end, hub_end] = make_duplex_pipe(asio::make_strand(ex), asio::make_strand(ex));
  // The closers are taken now because both ends are moved into the upgrades below; after that,
  // runner_end and hub_end can no longer be used to close the link.
  auto close_link = [runner_close = runner_end.closer(), hub_close = hub_end.closer()] {
    runner_close();
    hub_close();
  };
  // The upgrade both ends need before Beast frames anything, done in memory.
  auto [runner_link, hub_stream] = co_await ombrel_config_common::async::serialized(
      accept_runner_end(std::move(runner_end)) && handshake_hub_end(std::move(hub_end)));
  // The upgrades run together because each waits for the other's bytes; one after the other, the
  // first would never finish. A refused upgrade comes back as a value, not an exception, so it
  // does not make && cancel its partner. When both fail, the runner's error is the one reported.
  if (!runner_link || !hub_stream) {
    const auto ec = !runner_link ? runner_link.error() : hub_stream.error();
    co_return std::unexpected(fmt::format("in-process link upgrade failed: {}", ec.message()));
  }

  // The runner's end: its ordinary connection task, as for any client.
  std::shared_ptr<runner_conn::Link> link = std::move(*runner_link);
  // Started before the hub's end enters the pool, so the runner is already there to answer what
  // the hub sends. The task is detached: nothing here waits for its end or sees its result.
  // `state` is passed without a move because Joined takes it at the end.
  asio::co_spawn(link->executor(), runner_conn::handle_conn(link, state, nullptr, runner_conn::ClientKind::owner),
                 asio::detached);

  // The hub's end: a runner link with no idle limit, announced on the bus.
  auto stream = std::move(*hub_stream);
  hub::upstream::conn::LinkOptions link_options;
  link_options.bus = app.bus();
  hub::upstream::conn::RunnerTexts texts{"", "", std::string(ombrel_proto::kRunnerVersion)};
  // The reader is not run here; it goes with the connection to the pool's entry below, which is
  // also given the same bus as the link options.
  auto [conn, reader] = hub::upstream::conn::run_tasks_deferred(std::move(stream), std::string(kLocalRunner),
                                                               std::move(texts), app.fanout(), std::move(link_options));
  auto entered = co_await hub::upstream::pool::enter_in_process(app.pool(), conn, std::move(reader), app.bus());
  if (!entered) co_return std::unexpected(entered.error());

  OMBREL_LOG(log::Level::info, kTarget,
             fmt::format("ardu: in-process runner '{}' wired (hub\u2194runner over duplex, zero-port)", kLocalRunner));
  // `app` and `state` were used by reference or copy up to here and are given up only now, on the
  // success path.
  co_return Joined{std::move(app), std::move(state), std::move(close_link)};
}

}  // namespace ombrel_ardu_core
