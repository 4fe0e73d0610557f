// Developer driver: runs a program as a runner session and relays this
// terminal to it through the whole session machinery (spawn, attach with a
// snapshot, size claim, input, resizes, output frames).
//
//   runner-session-try -- bash -il
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runner/session/start.hpp"

namespace asio = boost::asio;
using namespace ombrel_runner;

namespace {

termios g_saved;
// True only once g_saved holds the terminal's real settings, so a restore without them does
// nothing.
bool g_raw = false;

void restore_terminal() {
  if (g_raw) ::tcsetattr(0, TCSANOW, &g_saved);
}

session::Size terminal_size() {
  winsize ws{};
  // Falls back to 80 by 24 when standard output is no terminal or reports zero columns.
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

void write_out(std::string_view bytes) {
  // write may take only part of the bytes, so the rest is tried again; on an error the remainder
  // is dropped.
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `command` must not be empty. The order matters: spawn, attach to get a view id and a snapshot,
// print the snapshot before queued frames, then claim the size under that id. Input and resizes
// run as detached coroutines while this one relays output and returns the exit code.
asio::awaitable<int> drive(std::vector<std::string> command, ombrel_config_common::async::BlockingPool& pool) {
  auto ex = co_await asio::this_coro::executor;
  session::SessionLaunch launch;
  launch.program = command[0];
  launch.args.assign(command.begin() + 1, command.end());
  launch.size = terminal_size();
  auto started = co_await session::spawn_session_under(ombrel_config_common::Uuid::v4(), launch,
                                                       session::new_changes(), session::new_events(),
                                                       session::StartOptions{}, pool);
  if (!started) {
    std::cerr << "ombrel: spawn failed: " << started.error() << "\n";
    co_return 1;
  }
  session::SessionHandle handle = std::move(*started);
  auto [tx, rx] = ws::conn::make_view_queue();
  session::cmd::Attach a;
  a.label = "session-try";
  a.queue = std::move(tx);
  a.size = terminal_size();
  auto answer = co_await handle.attach(std::move(a));
  if (!answer) co_return 1;
  const auto view = answer->view_id;
  write_out(answer->snapshot);
  co_await handle.claim_size(view);

  // Input: this terminal's bytes go to the session as typed.
  asio::co_spawn(
      ex,
      [handle, ex]() -> asio::awaitable<void> {
        // The descriptor closes what it owns, so it gets a duplicate and descriptor 0 stays open
        // for restoring the terminal.
        asio::posix::stream_descriptor in(ex, ::dup(0));
        char buf[4096];
        while (true) {
          auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // End of input stops this relay only; the session and its output go on.
          if (ec || n == 0) co_return;
          co_await handle.input(std::string(buf, n));
        }
      },
      asio::detached);

  // Resizes.
  asio::co_spawn(
      ex,
      [handle, view, ex]() -> asio::awaitable<void> {
        asio::signal_set winch(ex, SIGWINCH);
        while (true) {
          auto [ec, sig] = co_await winch.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          const auto s = terminal_size();
          co_await handle.resize(view, s.cols, s.rows, 0);
        }
      },
      asio::detached);

  // Output until the session is dead and its output has drained.
  int code = 0;
  while (auto m = co_await rx.receive()) {
    if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
      // The first 25 bytes of a frame are skipped, not shown; a shorter frame would make substr
      // throw.
      write_out(m->bytes.view().substr(25));
    } else {
      const auto text = m->bytes.view();
      if (text.find("\"ev\":\"exit\"") != std::string_view::npos) {
        // The key is 7 characters long, so for "code":3} atoi sees 3} and returns 3; null would
        // give 0.
        const auto at = text.find("\"code\":");
        if (at != std::string_view::npos) code = std::atoi(std::string(text.substr(at + 7)).c_str());
      }
      // The exit event alone does not end the loop, since frames may still follow it.
      if (text.find("\"state\":\"dead\"") != std::string_view::npos) break;
    }
  }
  // What is still queued after the end.
  while (auto m = rx.try_receive())
    if (m->kind == ws::conn::ViewMessage::Kind::Frame) write_out(m->bytes.view().substr(25));
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "--") ++i;
  for (; i < argc; ++i) command.emplace_back(argv[i]);
  if (command.empty()) {
    const char* shell = std::getenv("SHELL");
    command = {shell && *shell ? shell : "/bin/sh", "-il"};
  }
  // With piped input the terminal is left alone. Raw mode sends keys such as Ctrl-C to the session
  // as bytes instead of signalling this process.
  if (::isatty(0) && ::tcgetattr(0, &g_saved) == 0) {
    termios raw = g_saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
    g_raw = true;
    std::atexit(restore_terminal);
  }
  asio::io_context io;
  ombrel_config_common::async::BlockingPool pool(2);
  // Spawned before the threads start, because io.run returns at once when there is no work.
  auto result = asio::co_spawn(io, drive(command, pool), asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  const int code = result.get();
  // _Exit runs no atexit handlers, so the terminal is restored by hand; the handler covers an
  // ordinary exit.
  restore_terminal();
  std::fflush(stdout);
  // The pseudo-terminal threads and the stdin reader may still be blocked;
  // the process ends here without waiting for them.
  std::_Exit(code);
}
