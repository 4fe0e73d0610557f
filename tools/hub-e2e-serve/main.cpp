// hub-e2e-serve: the hub of this edition with its in-process runner "local",
// serving its clients over WebSocket on loopback, for end-to-end tests only.
//
//   hub-e2e-serve [--dir T] [--port P] [--outlet 127.0.0.1:Q] [--key]
//                 [--runner ID=HOST:PORT[,TOKEN]]... [--websocket-clients] [--idle-ms N]
//                 [--secret S] [--enroll-key K] [--name N] [--mdns-interface IF]...
//                 [--pairing-ms N] [--approval-ms N] [--upgrade-ms N]
//
// In the folder T (a new temporary folder when not given) it sets up the
// home that runner-e2e-serve sets up and joins the hub and the runner in
// process exactly as the desktop program does (`wire_in_process`): the hub
// built from a configuration with the --runner entries, the --outlet
// address (none by default), advertising off and no Noise key unless --key;
// the runner started as runner-e2e-serve starts it and serving one end of
// the in-memory pipe with the client kind `owner`; the hub's link "local" on
// the other end. It listens on 127.0.0.1:P (a free port when not given),
// logs to standard error and prints "ready ws://127.0.0.1:<port>" as the
// first line of standard output.
//
// One binary WebSocket message is one frame. "/control" opens a control
// session for the user "local"; "/ws?runner=<id>[&role=<text>]" a client
// session of that runner; any other path gets 404. By default each client is
// carried on a pair of in-process queues of 256 frames, as the desktop's
// connections are, so the hub sees the desktop's link; with
// --websocket-clients the hub gets the WebSocket link itself (not the
// desktop; control sessions tick, and --idle-ms sets their idle limit, the
// tick being 2/5 of it). When the hub ends a session the WebSocket closes.
//
// --secret writes the state root's shared secret file (mode 0600) before
// the hub starts; --enroll-key and --name go into the hub's configuration.
// The mDNS responder uses only the --mdns-interface interfaces, "lo" when
// none is given (where it publishes nothing), so a test never advertises on
// the machine's own network; tests that look for the advertisement run the
// tool in a network namespace of their own and name its interface. The
// advertised edge port is the client port.
//
// --pairing-ms and --approval-ms shorten the outlet's pairing limits (each
// wait of the pairing exchange, 15,000 ms; the wait for the operator,
// 900,000 ms); --upgrade-ms the outlet's wait for a peer's HTTP upgrade and
// for the first Noise message of a connect or verify leg and a connect
// leg's sealed answer (15,000 ms).
// Standard input takes the test-only command
// "decide <req_id> approve|deny", the operator's answer to a waiting
// pairing request (logged as "decided" with `req_id` and `found`).
//
// SIGTERM or SIGINT runs the runner's quit (at most 17 s); exit status 0.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "ardu/wire_in_process.hpp"
#include "clients.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "hub/app.hpp"
#include "runner/state/quit.hpp"
#include "runner/state/monitor_hooks.hpp"
#include "runner/state/snapshot.hpp"
#include "runner/state/state.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hub = ombrel_hub_engine;
namespace logging = ombrel_config_common::logging;
using tcp = asio::ip::tcp;
using ombrel_runner::state::RunnerState;

constexpr std::string_view kTarget = "hub_e2e_serve";

struct Options {
  const char* dir = nullptr;
  std::uint16_t port = 0;
  std::optional<tcp::endpoint> outlet;
  bool key = false;
  std::vector<hub::config::RunnerConfig> runners;
  bool websocket_clients = false;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::string> secret;
  std::optional<std::string> enroll_key;
  std::optional<std::string> name;
  std::vector<std::string> mdns_interfaces;
  std::optional<std::chrono::milliseconds> pairing;
  std::optional<std::chrono::milliseconds> upgrade;
  std::optional<std::chrono::milliseconds> approval;
};

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  try {
    const unsigned long port = std::stoul(std::string(text.substr(colon + 1)));
    if (port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ID=HOST:PORT[,TOKEN]
std::optional<hub::config::RunnerConfig> parse_runner(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  hub::config::RunnerConfig r;
  r.id = std::string(text.substr(0, eq));
  std::string_view rest = text.substr(eq + 1);
  if (const auto comma = rest.find(','); comma != std::string_view::npos) {
    r.token = std::string(rest.substr(comma + 1));
    rest = rest.substr(0, comma);
  }
  if (rest.empty()) return std::nullopt;
  r.addr = std::string(rest);
  return r;
}

fs::path make_folder(const char* given) {
  if (given) {
    fs::create_directories(given);
    return fs::canonical(given);
  }
  std::string pattern = (fs::temp_directory_path() / "hub-e2e-XXXXXX").string();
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

[[noreturn]] void usage() {
  std::cerr << "usage: hub-e2e-serve [--dir T] [--port P] [--outlet 127.0.0.1:Q] [--key] "
               "[--runner ID=HOST:PORT[,TOKEN]]... [--websocket-clients] [--idle-ms N] [--secret S] "
               "[--enroll-key K] [--name N] [--mdns-interface IF]... [--pairing-ms N] [--approval-ms N] [--upgrade-ms N]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (a == "--port" && has_value) {
      const int p = std::atoi(argv[++i]);
      if (p < 0 || p > 65535) usage();
      options.port = static_cast<std::uint16_t>(p);
    } else if (a == "--outlet" && has_value) {
      options.outlet = parse_endpoint(argv[++i]);
      if (!options.outlet) usage();
    } else if (a == "--key") {
      options.key = true;
    } else if (a == "--runner" && has_value) {
      auto r = parse_runner(argv[++i]);
      if (!r) usage();
      options.runners.push_back(std::move(*r));
    } else if (a == "--websocket-clients") {
      options.websocket_clients = true;
    } else if (a == "--idle-ms" && has_value) {
      const long ms = std::atol(argv[++i]);
      if (ms <= 0) usage();
      options.idle = std::chrono::milliseconds(ms);
    } else if (a == "--secret" && has_value) {
      options.secret = argv[++i];
    } else if (a == "--enroll-key" && has_value) {
      options.enroll_key = argv[++i];
    } else if (a == "--name" && has_value) {
      options.name = argv[++i];
    } else if ((a == "--pairing-ms" || a == "--approval-ms" || a == "--upgrade-ms") && has_value) {
      const long ms = std::atol(argv[++i]);
      if (ms <= 0) usage();
      (a == "--pairing-ms" ? options.pairing : a == "--approval-ms" ? options.approval : options.upgrade) =
          std::chrono::milliseconds(ms);
    } else if (a == "--mdns-interface" && has_value) {
      options.mdns_interfaces.emplace_back(argv[++i]);
    } else {
      usage();
    }
  }
  if (options.mdns_interfaces.empty()) options.mdns_interfaces.emplace_back("lo");
  const fs::path t = make_folder(options.dir);
  set_up_home(t);
  if (options.secret) {
    const auto root = ombrel_config_common::paths::ombrel_dir();
    if (!root) usage();
    fs::create_directories(*root);
    if (!ombrel_config_common::paths::write_new_file(*root / "secret", *options.secret, false)) usage();
  }
  // The first line of standard output is the ready line: console logging
  // goes to standard error.
  const int ready_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto log_guard = logging::init("hub-e2e", logging::kDefaultDirectives);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  ombrel_runner::state::StartHooks hooks;
  ombrel_runner::state::add_lifecycle_hooks(hooks, io.get_executor());
  ombrel_runner::state::add_monitor_hooks(hooks, io.get_executor());

  auto acceptor = std::make_shared<tcp::acceptor>(io);
  try {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), options.port);
    acceptor->open(at.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
  } catch (const std::exception& e) {
    std::cerr << "ombrel: listen on 127.0.0.1:" << options.port << ": " << e.what() << "\n";
    std::_Exit(1);
  }
  hub::config::HubConfig config;
  config.runners = options.runners;
  config.outlet_addr = options.outlet;
  config.advertise = false;
  config.no_key = !options.key;
  config.edge_addr = acceptor->local_endpoint();
  config.enroll_key = options.enroll_key;
  config.name = options.name;
  config.mdns_interfaces = options.mdns_interfaces;
  if (options.pairing) config.pairing_limit = *options.pairing;
  if (options.approval) config.approval_wait = *options.approval;
  if (options.upgrade) config.upgrade_wait = *options.upgrade;

  ombrel_ardu_core::JoinOptions join;
  join.hooks = std::move(hooks);
  join.hub_config = std::move(config);
  auto joined =
      asio::co_spawn(io, ombrel_ardu_core::wire_in_process(io.get_executor(), std::move(join)), asio::use_future)
          .get();
  if (!joined) {
    logging::event(logging::Level::error, kTarget, "joining the runner failed", {{"error", joined.error()}});
    std::cerr << "ombrel: " << joined.error() << "\n";
    std::_Exit(1);
  }
  hub::app::App app = joined->hub;
  RunnerState state = joined->runner;

  const std::string ready = "ready ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "\n";
  asio::co_spawn(io,
                 hub_e2e::accept_clients(acceptor, app,
                                         {.websocket_clients = options.websocket_clients, .idle = options.idle}),
                 asio::detached);

  asio::signal_set stops(io, SIGTERM, SIGINT);
  std::promise<void> done;
  stops.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(io, ombrel_runner::state::quit_runner(state), [&](std::exception_ptr) { done.set_value(); });
  });

  if (::write(ready_fd, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return 1;
  ::close(ready_fd);
  // The operator's answers, test-only: the control channel carries none.
  std::thread([app] {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string verb, req_id, answer;
      words >> verb >> req_id >> answer;
      if (verb != "decide" || (answer != "approve" && answer != "deny")) continue;
      const bool found = app.pending().decide(req_id, answer == "approve" ? hub::pending::PendingDecision::Approve
                                                                          : hub::pending::PendingDecision::Deny);
      logging::event(logging::Level::info, kTarget, "decided", {{"req_id", req_id}, {"found", found}});
    }
  }).detach();
  done.get_future().wait();
  asio::post(io, [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
  log_guard.reset();
  std::_Exit(0);  // session threads and connections end with the process
}
