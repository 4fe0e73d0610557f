// The one-process edition's join: the hub and the runner built in this
// process and linked by an in-memory duplex pipe that carries exactly the
// WebSocket framing a network link would. No port is opened: the runner
// serves its end with its ordinary client-connection task (client kind
// owner), and the hub takes the other end as the dial-in runner "local".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/app.hpp"
#include "runner/state/state.hpp"

namespace ombrel_ardu_core {

inline constexpr std::string_view kLocalRunner = "local";

struct Joined {
  ombrel_hub_engine::app::App hub;
  ombrel_runner::state::RunnerState runner;
  // Ends the link between them (both ends of the pipe).
  std::function<void()> close_link;
};

struct JoinOptions {
  // The plugins folder in the app's resources; none when they cannot be found.
  std::optional<std::filesystem::path> plugins_dir;
  // Opens the runner's local endpoint; the desktop passes false.
  bool endpoint = false;
  // Offers the message bus to agents; the program keeps it off, test tools
  // turn it on.
  bool bus = false;
  // The runner's start hooks (lifecycle, monitors) as the program fills them.
  ombrel_runner::state::StartHooks hooks;
  // The hub's configuration; none: the built-in one below. Test tools that
  // serve the hub on a port give their own.
  std::optional<ombrel_hub_engine::config::HubConfig> hub_config;
};

// The hub's built-in configuration for this edition: no configured runners,
// the default registry file, no outlet, no advertising, no Noise key.
ombrel_hub_engine::config::HubConfig in_process_hub_config();

// Builds the hub and the runner on `ex` and joins them. The tasks it starts
// stay on `ex` after it returns.
boost::asio::awaitable<std::expected<Joined, std::string>> wire_in_process(boost::asio::any_io_executor ex,
                                                                           JoinOptions options);

}  // namespace ombrel_ardu_core
