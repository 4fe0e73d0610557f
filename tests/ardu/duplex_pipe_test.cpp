/*
 * Drives the two ends of an in-memory pipe with Asio's composed reads and writes and with Beast's
 * WebSocket, to pin down how an end behaves as a stream: bytes keep their order, an operation
 * waits when its lane is full or empty, and a close gives fixed error codes. Each test makes a
 * pair of ends on one io_context and hands a single coroutine to `run_on`. Operations that must
 * overlap are joined with && and passed through `serialized`.
 */
#include "ardu/duplex_pipe.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/async/serialized.hpp"
#include "run_on.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using ombrel_ardu_core::make_duplex_pipe;
using ombrel_ardu_core::PipeEnd;

// The bytes repeat only after 256 positions, since 131 is odd, so a lost or swapped byte shows in
// a comparison. The seed makes the two directions differ: seed 1 starts 1, 132, 7, as 2 * 131 + 1
// = 263 and 263 & 0xff is 7.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Writes all of `out` while reading exactly `in_size` bytes on the same end. One after the other
// would hang with a small buffer: both sides would fill their lanes and wait for room that the
// other, still writing, never makes.
asio::awaitable<std::string> send_and_receive(PipeEnd& end, std::string out, std::size_t in_size) {
  std::string in(in_size, '\0');
  auto send = [&]() -> asio::awaitable<void> { co_await asio::async_write(end, asio::buffer(out), asio::use_awaitable); };
  auto receive = [&]() -> asio::awaitable<void> { co_await asio::async_read(end, asio::buffer(in), asio::use_awaitable); };
  co_await ombrel_config_common::async::serialized(send() && receive());
  co_return in;
}

TEST(DuplexPipe, CarriesEveryByteBothWaysAtOnceWhateverTheBuffer) {
  // A 1-byte buffer makes the writer wait after each byte. With 7, neither length is a multiple of
  // the buffer (300,000 leaves 1 over, 200,000 leaves 3), so the last piece is a partial one.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, ombrel_ardu_core::kPipeBuffer}) {
    asio::io_context io(2);
    auto [a, b] = make_duplex_pipe(io.get_executor(), io.get_executor(), buffer);
    const std::size_t n = buffer == 1 ? 20'000 : 300'000;  // a byte at a time is slow under the sanitizers
    // The lengths differ, 300,000 against 200,000 (20,000 against 13,333 for the 1-byte buffer),
    // so the pipe also runs with one direction already finished.
    const std::string to_b = pattern(n, 1), to_a = pattern(n * 2 / 3, 2);
    auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto [got_a, got_b] = co_await ombrel_config_common::async::serialized(send_and_receive(a, to_b, to_a.size()) &&
                                                                             send_and_receive(b, to_a, to_b.size()));
      co_return std::pair{got_a, got_b};
    };
    auto [got_a, got_b] = ombrel_test::run_on(io, 2, both());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
    EXPECT_TRUE(got_a == to_a) << "buffer " << buffer;
    EXPECT_TRUE(got_b == to_b) << "buffer " << buffer;
  }
}

TEST(DuplexPipe, AfterOneEndClosesThePeerReadsWhatWasLeftThenTheEnd) {
  asio::io_context io(1);
  auto [a, b] = make_duplex_pipe(io.get_executor(), io.get_executor(), 16);
  auto main = [&]() -> asio::awaitable<void> {
    // Four bytes fit in the 16-byte buffer, so this write ends though nobody is reading yet; a
    // longer text would leave this one coroutine waiting for itself.
    co_await asio::async_write(a, asio::buffer(std::string("left")), asio::use_awaitable);
    a.close();
    std::string in(4, '\0');
    auto [ec1, n1] = co_await asio::async_read(b, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(in.substr(0, n1), "left");
    char c;
    // After the close the peer's read gives eof once the leftovers are gone, its write gives
    // broken_pipe, and the closed end's own read gives operation_aborted.
    auto [ec2, n2] = co_await b.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec2, asio::error::eof);
    auto [ec3, n3] = co_await b.async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec3, asio::error::broken_pipe);
    auto [ec4, n4] = co_await a.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec4, asio::error::operation_aborted);
  };
  ombrel_test::run_on(io, 1, main());
}

TEST(DuplexPipe, ClosingWakesAWaitingReaderAndAWriterThatFoundNoRoom) {
  asio::io_context io(1);
  auto [a, b] = make_duplex_pipe(io.get_executor(), io.get_executor(), 4);
  auto main = [&]() -> asio::awaitable<void> {
    // b waits for bytes that never come; a fills the lane and waits for room.
    char c;
    auto read = [&]() -> asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    auto write = [&]() -> asio::awaitable<boost::system::error_code> {
      // Ten bytes go into a 4-byte lane that `a` never reads, so the write stays unfinished until
      // the close wakes it.
      auto [ec, n] = co_await asio::async_write(b, asio::buffer(std::string(10, 'x')), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    auto close_a = [&]() -> asio::awaitable<void> {
      // Going through the queue once delays the close, so that the read and the write can already
      // be waiting when it comes.
      co_await asio::post(io, asio::use_awaitable);
      a.close();
    };
    // Spawned on its own, because this coroutine sleeps in the await below until the close has
    // happened.
    asio::co_spawn(io, close_a(), asio::detached);
    auto [read_ec, write_ec] = co_await ombrel_config_common::async::serialized(read() && write());
    EXPECT_EQ(read_ec, asio::error::eof);
    EXPECT_EQ(write_ec, asio::error::broken_pipe);
  };
  ombrel_test::run_on(io, 1, main());
}

TEST(DuplexPipe, BeastSpeaksWebSocketOverItInBothRoles) {
  asio::io_context io(2);
  auto [server_end, client_end] = make_duplex_pipe(io.get_executor(), io.get_executor());
  websocket::stream<PipeEnd> server(std::move(server_end));
  websocket::stream<PipeEnd> client(std::move(client_end));
  server.binary(true);
  client.binary(true);
  // The longest message is 1 << 20 bytes, half of this limit; a read of a message over the limit
  // would fail.
  server.read_message_max(2 << 20);
  client.read_message_max(2 << 20);
  // The empty message must come back as a message of its own and not vanish.
  const std::vector<std::string> messages = {"", "x", pattern(65'519, 3), pattern(1 << 20, 4)};

  auto serve = [&]() -> asio::awaitable<void> {
    co_await server.async_accept(asio::use_awaitable);
    for (;;) {  // echo until the client closes
      // A new buffer on each turn holds just one message, and it has to live until the write that
      // sends from it is done.
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await server.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // The client's close arrives as an error of the read: `closed` is the orderly end, and
      // anything else is reported before the loop stops.
      if (ec == websocket::error::closed) co_return;
      EXPECT_FALSE(ec) << ec.message();
      if (ec) co_return;
      co_await server.async_write(buffer.data(), asio::use_awaitable);
    }
  };
  auto talk = [&]() -> asio::awaitable<void> {
    co_await client.async_handshake("localhost", "/", asio::use_awaitable);
    for (const auto& m : messages) {
      co_await client.async_write(asio::buffer(m), asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      co_await client.async_read(buffer, asio::use_awaitable);
      EXPECT_TRUE(boost::beast::buffers_to_string(buffer.data()) == m) << "message of " << m.size() << " bytes";
    }
    // Waits for the closing handshake, which the server answers from within its pending read;
    // without it `serve` would go on reading and the pair would not end.
    co_await client.async_close(websocket::close_code::normal, asio::use_awaitable);
  };
  ombrel_test::run_on(
      io, 2, [&]() -> asio::awaitable<void> { co_await ombrel_config_common::async::serialized(serve() && talk()); }());
}

}  // namespace
