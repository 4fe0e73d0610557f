// page-harness: the page in an ordinary browser against the real hub and
// runner of this edition, for tests only.
//
//   page-harness [--dir T] [--port P] [--pages DIR] [--record JSON]
//                [--pick PATH] [--resources DIR] [--bus]
//
// In the folder T (a new temporary folder when not given) it sets up the
// home that runner-e2e-serve sets up (OMBREL_HOME=T/state, HOME=T/home with
// a .profile that sets PS1='$ ', SHELL=/bin/sh), joins hub and runner in
// this process as the desktop app does, and fills the app's managed state:
// the page's hub connections, the developer switches, the backup store and
// the update state (its feed: the build's, or OMBREL_UPDATE_ENDPOINT).
// Claude Code sessions get the plugins of the folder beside the program.
// It serves the front end on 127.0.0.1:P (a free port when not given) and
// prints "ready http://127.0.0.1:<port>/" as the first line of standard
// output; logging goes to standard error and T/state/logs.
//
// The page gets the desktop's start record (or JSON given with --record) and
// the shell's script bridge in /config.js, the bridge carried over a
// WebSocket to this program (see server.hpp). The command table is the
// app's; the file dialog answers --pick (else the user cancels), the opener
// records instead of launching, the window has nothing to do, and the legal
// documents come from --resources (the source tree's resources/ by
// default).
//
// With --bus the runner offers the message bus, which this edition keeps
// off: the bus starts with T/state's bus file, the agents' consent rows are
// followed, and the runner's local endpoint takes bus calls.
//
// SIGTERM, SIGINT or the end of standard input (when it is a pipe, socket
// or terminal) runs the runner's quit (at most 17 s); exit status 0.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ardu/diag.hpp"
#include "ardu/wire_in_process.hpp"
#include "ardu_desktop/hub_links.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/webstore.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "runner/consent/start_hooks.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/state/bus_hooks.hpp"
#include "runner/state/endpoint_hooks.hpp"
#include "runner/state/quit.hpp"
#include "runner/state/monitor_hooks.hpp"
#include "runner/state/snapshot.hpp"
#include "build_info.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;

constexpr std::string_view kTarget = "page_harness";

struct Options {
  const char* dir = nullptr;
  std::uint16_t port = 0;
  std::optional<fs::path> pages;
  std::optional<std::string> record;
  std::optional<fs::path> pick;
  fs::path resources = fs::path(page_harness::source_dir()) / "resources";
  bool bus = false;
};

[[noreturn]] void usage(std::string_view why) {
  std::cerr << "page-harness: " << why
            << "\nusage: page-harness [--dir T] [--port P] [--pages DIR] [--record JSON] [--pick PATH] "
               "[--resources DIR] [--bus]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bus") {
      o.bus = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value or unknown option " + a);
    const char* value = argv[++i];
    if (a == "--dir") {
      o.dir = value;
    } else if (a == "--port") {
      char* end = nullptr;
      const long p = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || p < 0 || p > 65535) usage("--port wants 0 to 65535");
      o.port = static_cast<std::uint16_t>(p);
    } else if (a == "--pages") {
      std::error_code ec;
      o.pages = fs::canonical(value, ec);
      if (ec || !fs::is_directory(*o.pages)) usage("--pages wants a folder");
    } else if (a == "--record") {
      const auto record = nlohmann::json::parse(value, nullptr, false);
      if (record.is_discarded()) usage("--record wants JSON");
      o.record = record.dump();
    } else if (a == "--pick") {
      o.pick = fs::absolute(value);
    } else if (a == "--resources") {
      o.resources = fs::absolute(value);
    } else {
      usage("unknown option " + a);
    }
  }
  return o;
}

fs::path make_folder(const char* given) {
  if (given) {
    fs::create_directories(given);
    return fs::canonical(given);
  }
  std::string pattern = (fs::temp_directory_path() / "page-harness-XXXXXX").string();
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
  // Sessions start in the home folder, the one folder pages may browse.
  ombrel_runner::runner_settings::SettingsSidecar settings;
  settings.browse_roots = std::vector<std::string>{(t / "home").native()};
  settings.default_cwd = (t / "home").native();
  if (auto saved = ombrel_runner::runner_settings::save(settings); !saved) {
    std::fprintf(stderr, "page-harness: cannot write the runner settings: %s\n", saved.error().message.c_str());
    std::exit(1);
  }
}

// Standard input ends the harness only when someone holds its other end.
bool stdin_is_a_line() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const fs::path t = make_folder(options.dir);
  set_up_home(t);
  // The first line of standard output is the ready line: console logging
  // goes to standard error.
  const int ready_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto log_guard = logging::init("page-harness", logging::kDefaultDirectives);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  const auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) {
    std::cerr << "page-harness: no state root\n";
    std::_Exit(1);
  }
  static const auto diag = ombrel_ardu_core::diag::Diag::open(*root);
  diag.apply_saved();

  ombrel_ardu_core::JoinOptions join;
  ombrel_runner::state::add_lifecycle_hooks(join.hooks, io.get_executor());
  ombrel_runner::state::add_monitor_hooks(join.hooks, io.get_executor());
  // The plugin manager, so that a Claude Code session gets its plugins and
  // its picture switch from the plugins folder beside this program.
  ombrel_runner::consent::PluginHookParts parts;
  if (options.bus) {
    join.bus = true;
    join.endpoint = true;
    ombrel_runner::state::add_endpoint_hooks(join.hooks, io.get_executor(), ombrel_runner::state::bus_call());
    ombrel_runner::state::add_bus_hooks(join.hooks, io.get_executor());
    // A change of the agents connected to the bus wakes the bus's tick,
    // which listens on the session change channel.
    parts.bus_notice = [](const ombrel_runner::state::RunnerState& s) -> ombrel_runner::consent::Notify {
      return [changes = s.changes]() mutable { changes.send(ombrel_runner::session::Change{}); };
    };
  }
  ombrel_runner::consent::add_plugin_hooks(join.hooks, io.get_executor(), std::move(parts));
  auto joined = asio::co_spawn(io, ombrel_ardu_core::wire_in_process(io.get_executor(), std::move(join)),
                               asio::use_future)
                    .get();
  if (!joined) {
    OMBREL_LOG(logging::Level::error, kTarget, "joining hub and runner failed", {"error", joined.error()});
    std::cerr << "page-harness: " << joined.error() << "\n";
    std::_Exit(1);
  }
  static ombrel_ardu_desktop::hub_links::HubLinks links(joined->hub);
  static const auto webstore = ombrel_client_core::webstore::WebStore::open(*root);
  // The attention switches are real; notifying and the badge need a desktop
  // the harness does not have, so those commands answer for lack of state.
  static const auto attention_style = ombrel_client_core::attention_style::AttentionStyleStore::with_scope(*root);

  page_harness::Setup setup;
  setup.links = &links;
  setup.diag = &diag;
  setup.webstore = &webstore;
  setup.attention_style = &attention_style;
  setup.runner = &joined->runner;
  setup.record = options.record;
  setup.pages = options.pages;
  setup.pick = options.pick;
  setup.resources = options.resources;
  std::optional<page_harness::Server> server;
  try {
    server.emplace(io.get_executor(), options.port, std::move(setup));
  } catch (const std::exception& e) {
    std::cerr << "page-harness: listen on 127.0.0.1:" << options.port << ": " << e.what() << "\n";
    std::_Exit(1);
  }
  server->start();

  std::promise<void> done;
  std::once_flag quitting;
  auto quit = [&] {
    std::call_once(quitting, [&] {
      asio::co_spawn(asio::make_strand(io), ombrel_runner::state::quit_runner(joined->runner),
                     [&](std::exception_ptr) { done.set_value(); });
    });
  };
  asio::signal_set stops(io, SIGTERM, SIGINT);
  stops.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) quit();
  });
  if (stdin_is_a_line()) {
    std::thread([&] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      asio::post(io, quit);
    }).detach();
  }

  const std::string ready = "ready " + server->origin() + "/\n";
  if (::write(ready_fd, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) std::_Exit(1);
  ::close(ready_fd);
  done.get_future().wait();
  server->stop();
  log_guard.reset();
  std::_Exit(0);  // session threads and connections end with the process
}
