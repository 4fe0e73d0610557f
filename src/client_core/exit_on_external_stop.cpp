#include "client_core/exit_on_external_stop.hpp"

#include <signal.h>

#include <cstdio>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/update/install.hpp"
#include "client_core/update/relaunch.hpp"
#include "common/logging.hpp"

namespace ombrel_client_core {

namespace asio = boost::asio;
namespace log = ombrel_config_common::logging;

namespace {

constexpr std::string_view kTarget = "ombrel_client_core::exit_on_external_stop";

std::string_view name_of(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

std::string external_stop_line(std::string_view signal_name) {
  return "ombrel: external stop (" + std::string(signal_name) + ") \u2014 exiting gracefully\n";
}

asio::awaitable<void> exit_on_external_stop(App app) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) throw std::runtime_error("install SIGTERM handler");
  signals.add(SIGINT, ec);
  if (ec) throw std::runtime_error("install SIGINT handler");

  bool stopping = false;
  for (;;) {
    auto [error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // the runtime is going away
    if (stopping) {
      log::event(log::Level::info, kTarget, "external stop already under way; signal ignored",
                 {{"signal", std::string(name_of(number))}});
      continue;
    }
    stopping = true;
    const std::string line = external_stop_line(name_of(number));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // A stop from outside never starts a new copy: a download under way
    // ends (its file removed), and no install swaps its tree in or asks for
    // the relaunch any more; one already asked for is dropped.
    update::abandon_installs();
    update::cancel_relaunch();
    app->exit_app();
  }
}

}  // namespace ombrel_client_core
