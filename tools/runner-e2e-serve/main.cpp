// runner-e2e-serve: a runner of this edition serving WebSocket clients on a
// Unix socket, for end-to-end tests only.
//
//   runner-e2e-serve [--owner] [--dir T] [--tcp HOST:PORT] [--monitor-period MS] [--links] [--bus]
//                    [--plugins DIR] [--claude-home DIR]
//
// In the folder T (a new temporary folder when not given) it sets up a home
// of its own (OMBREL_HOME=T/state, HOME=T/home with a .profile that sets
// PS1='$ ', CLAUDE_CONFIG_DIR=T/claude, CODEX_HOME=T/codex, SHELL=/bin/sh),
// builds the runner state from this edition's start configuration, listens
// on T/runner.sock (mode 0600) and prints "ready <socket path>" on its first
// line. Every client gets the connection kind `local` (`owner` with
// --owner).
//
// With --tcp it listens on HOST:PORT instead (port 0: a free one), as a
// networked runner does: it answers the subprotocol "ombrel.v1" when a
// client offers it, and prints "ready ws://HOST:<port>".
//
// The agent monitor runs every MS milliseconds (2000 when not given).
//
// With --links the runner serves plugin links on its local endpoint: the
// socket lies in T/state and the endpoint file in T/home/.ombrel/endpoints
// (or OMBREL_ENDPOINTS).
//
// With --bus the runner offers the message bus to agents: the bus starts
// with T/state/bus.json and the endpoint opens its socket for bus calls.
//
// With --plugins the runner hands the plugin folders in DIR to its Claude
// Code sessions (else those beside the program, if any); --claude-home
// names Claude Code's configuration folder instead of T/claude. The
// automatic restart and the older-plugin marks run.
//
// SIGTERM or SIGINT runs the quit: the open sessions are saved, the stop
// gate is set, the sessions are ended (each asked, then stopped, then
// killed), all within 17 s; then the program exits with status 0.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/logging.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/state/bus_hooks.hpp"
#include "runner/consent/start_hooks.hpp"
#include "runner/state/endpoint_hooks.hpp"
#include "runner/ws/requests/restart_link.hpp"
#include "runner/launch/cli.hpp"
#include "runner/log.hpp"
#include "runner/state/state.hpp"
#include "runner/state/monitor_hooks.hpp"
#include "runner/state/quit.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/ws/ws_link.hpp"
#include "tcp_link.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel_runner::state::RunnerState;

fs::path make_folder(const char* given) {
  if (given) {
    fs::create_directories(given);
    return fs::canonical(given);
  }
  std::string pattern = (fs::temp_directory_path() / "runner-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void set_up_home(const fs::path& t) {
  fs::create_directories(t / "state");
  ::chmod((t / "state").c_str(), 0700);
  fs::create_directories(t / "home");
  fs::create_directories(t / "claude");
  fs::create_directories(t / "codex");
  std::ofstream(t / "home/.profile") << "PS1='$ '\nexport PS1\n";
  ::setenv("OMBREL_HOME", (t / "state").c_str(), 1);
  ::setenv("HOME", (t / "home").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (t / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (t / "codex").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("ENV");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the allocator's bounds hold for every arena.
  ombrel_runner::ws::conn::bound_allocator();
  bool owner = false;
  const char* dir = nullptr;
  const char* tcp = nullptr;
  std::optional<std::uint64_t> monitor_period;
  bool links = false;
  bool bus = false;
  std::optional<fs::path> plugins_dir;
  std::optional<fs::path> claude_home;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--owner") {
      owner = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--tcp" && i + 1 < argc) {
      tcp = argv[++i];
    } else if (a == "--monitor-period" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      const unsigned long long ms = std::strtoull(text, &end, 10);
      if (end == text || *end != '\0') {
        std::cerr << "runner-e2e-serve: --monitor-period wants a whole number of milliseconds\n";
        return 2;
      }
      monitor_period = ms;
    } else if (a == "--links") {
      links = true;
    } else if (a == "--bus") {
      bus = true;
    } else if (a == "--plugins" && i + 1 < argc) {
      plugins_dir = fs::absolute(argv[++i]);
    } else if (a == "--claude-home" && i + 1 < argc) {
      claude_home = fs::absolute(argv[++i]);
    } else {
      std::cerr << "usage: runner-e2e-serve [--owner] [--dir FOLDER] [--tcp HOST:PORT] [--monitor-period MS] [--links] [--bus]"
                   " [--plugins DIR] [--claude-home DIR]\n";
      return 2;
    }
  }
  const fs::path t = make_folder(dir);
  set_up_home(t);
  // The first line of standard output is the ready line: console logging
  // goes to standard error.
  const int ready_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto log_guard = ombrel_config_common::logging::init("runner-e2e", ombrel_config_common::logging::kDefaultDirectives);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  ombrel_runner::state::StartHooks hooks;
  ombrel_runner::state::add_lifecycle_hooks(hooks, io.get_executor());
  ombrel_runner::state::add_monitor_hooks(hooks, io.get_executor());
  ombrel_runner::state::add_endpoint_hooks(hooks, io.get_executor(),
                                           bus ? ombrel_runner::state::bus_call() : ombrel_runner::endpoint::BusCall{});
  ombrel_runner::state::add_bus_hooks(hooks, io.get_executor());
  ombrel_runner::consent::PluginHookParts plugin_parts;
  plugin_parts.restart = [](const RunnerState& s) { return ombrel_runner::ws::conn::restart_routine(s); };
  // A change of the agents connected to the bus wakes the bus's tick, which
  // listens on the session change channel.
  if (bus) {
    plugin_parts.bus_notice = [](const RunnerState& s) -> ombrel_runner::consent::Notify {
      return [changes = s.changes]() mutable { changes.send(ombrel_runner::session::Change{}); };
    };
  }
  ombrel_runner::consent::add_plugin_hooks(hooks, io.get_executor(), std::move(plugin_parts));
  auto config = ombrel_runner::cli::Resolved::for_ardu();
  // This edition keeps the bus off; the harness turns it on.
  config.bus_offered = bus;
  if (monitor_period) config.monitor_period_ms = *monitor_period;
  ombrel_runner::state::StartExtras extras;
  extras.plugin_links = links;
  extras.plugins_dir = plugins_dir;
  if (claude_home) {
    ::setenv("CLAUDE_CONFIG_DIR", claude_home->c_str(), 1);
    extras.claude_home_override = claude_home;
  }
  auto built = asio::co_spawn(io, RunnerState::build(std::move(config), std::move(extras), std::move(hooks)),
                              asio::use_future);
  RunnerState state = built.get();
  asio::co_spawn(io, state.settle_plugins_at_start(), asio::detached);

  const auto kind = owner ? ombrel_runner::ws::conn::ClientKind::owner : ombrel_runner::ws::conn::ClientKind::local;
  std::string ready;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  if (tcp) {
    auto endpoint = runner_e2e::parse_host_port(tcp);
    if (!endpoint) {
      std::cerr << "runner-e2e-serve: --tcp wants an IP address and a port, as 127.0.0.1:0\n";
      return 2;
    }
    tcp_acceptor.emplace(io, *endpoint);
    const auto bound = tcp_acceptor->local_endpoint();
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    ready = "ready ws://" + host + ":" + std::to_string(bound.port()) + "\n";
    asio::co_spawn(io, runner_e2e::serve_tcp(*tcp_acceptor, state, kind), asio::detached);
  } else {
    const fs::path socket = t / "runner.sock";
    fs::remove(socket);
    auto listening = ombrel_runner::ws::conn::listen_local(io.get_executor(), socket);
    if (!listening) {
      std::cerr << "runner-e2e-serve: cannot listen on " << socket << ": " << listening.error() << "\n";
      return 1;
    }
    acceptor.emplace(std::move(*listening));
    ready = "ready " + socket.string() + "\n";
    asio::co_spawn(io, ombrel_runner::ws::conn::serve_local(*acceptor, state, kind), asio::detached);
  }

  asio::signal_set stops(io, SIGTERM, SIGINT);
  std::promise<void> done;
  stops.async_wait([&](const boost::system::error_code&, int) {
    // On a strand: the quit waits on several operations at once, whose
    // completions must not run on the two threads together.
    asio::co_spawn(asio::make_strand(io), ombrel_runner::state::quit_runner(state),
                   [&](std::exception_ptr) { done.set_value(); });
  });

  if (::write(ready_fd, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return 1;
  ::close(ready_fd);
  done.get_future().wait();
  asio::post(io, [&] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (tcp_acceptor) tcp_acceptor->close(ec);
  });
  log_guard.reset();
  std::_Exit(0);  // session threads and connections end with the process
}
