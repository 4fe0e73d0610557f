#include "runner/endpoint/serve_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/serialized.hpp"
#include "connector/lines.hpp"
#include "connector/welcome.hpp"
#include "runner/endpoint/link/serve.hpp"

namespace ombrel_runner::endpoint {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadChunk = 8192;

// Reads until a line feed, the end of the stream or kFirstLineMax bytes.
// Gives the bytes read (the first line and what came after it in the same
// reads); an empty text when the stream ended or failed before any byte.
asio::awaitable<std::string> read_first(LocalSocket& socket) {
  std::string buf;
  char chunk[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buf.append(chunk, n);
    const auto nl = buf.find('\n');
    if (nl != std::string::npos && nl < kFirstLineMax) break;
    if (buf.size() >= kFirstLineMax) break;
    if (ec) {
      // The end of the stream ends the line; a failure before any byte is
      // an end without a line.
      if (ec != asio::error::eof) buf.clear();
      break;
    }
  }
  co_return buf;
}

asio::awaitable<void> write_all(LocalSocket& socket, const std::string& text) {
  co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

std::string_view trimmed(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string refusal_line(std::string_view reason) {
  return ombrel_connector::wire::welcome_line(ombrel_connector::wire::Welcome::refusal(std::string(reason))) + "\n";
}

std::string no_bus_line() { return "{\"result\":\"failed\",\"reason\":\"this runner has no message bus\"}\n"; }

asio::awaitable<void> serve_connection(LocalSocket socket, std::optional<pid_t> pid, Dispatch dispatch) {
  const auto accepted_ticks = link::boot_ticks_now();
  asio::steady_timer deadline(socket.get_executor(), kFirstLineWait);
  auto raced = co_await ombrel_config_common::async::serialized(
      read_first(socket) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() != 0) co_return;  // silence: closed without a byte
  std::string bytes = std::move(std::get<0>(raced));
  if (bytes.empty()) co_return;

  std::size_t line_end = std::min(bytes.size(), kFirstLineMax);
  if (const auto nl = bytes.find('\n'); nl != std::string::npos && nl < kFirstLineMax) line_end = nl + 1;
  std::string first = bytes.substr(0, line_end);
  std::string rest = bytes.substr(line_end);

  // Every argument of a co_await is built in a local first: g++ 12 may
  // destroy temporaries made inside a co_await expression twice.
  const auto version = ombrel_connector::wire::version_of(first);
  std::string reply;
  if (version == 3) {
    std::optional<ombrel_connector::bus::Answer> answer;
    if (dispatch.call_bus) {
      std::string call_text(trimmed(first));
      answer = co_await dispatch.call_bus(dispatch.bus, std::move(call_text), pid);
    }
    reply = answer ? ombrel_connector::bus::to_text(*answer) + "\n" : no_bus_line();
  } else if (version == 4 && dispatch.links) {
    Handover handover{std::move(socket), std::move(first), std::move(rest), accepted_ticks};
    co_await link::serve_link(std::move(handover), pid, dispatch.links);
    co_return;
  } else if (version == 4) {
    reply = refusal_line("this runner takes no plugin connections");
  } else if (version) {
    reply = refusal_line("version " + std::to_string(*version) + " is not spoken here");
  } else {
    reply = refusal_line("not a line of the endpoint");
  }
  co_await write_all(socket, reply);
  boost::system::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace ombrel_runner::endpoint
