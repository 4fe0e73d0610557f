/*
 * Connects two TCP sockets over loopback and reads TCP_NODELAY back from the kernel, to check that
 * set_no_delay turns it on for the connecting and the accepting end alike.
 */
#include "common/no_delay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

int no_delay_of(asio::ip::tcp::socket& s) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  return v;
}

TEST(NoDelay, AnAcceptedAndAConnectedSocketSendAtOnce) {
  asio::io_context io;
  // Port 0 makes the kernel pick a free port, which local_endpoint then gives to the client.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  EXPECT_EQ(no_delay_of(client), 0);
  EXPECT_EQ(no_delay_of(server), 0);

  ombrel_config_common::set_no_delay(client);
  ombrel_config_common::set_no_delay(server);
  // Any nonzero value means on.
  EXPECT_NE(no_delay_of(client), 0);
  EXPECT_NE(no_delay_of(server), 0);
  // A closed socket is left alone without a fuss.
  asio::ip::tcp::socket closed(io);
  ombrel_config_common::set_no_delay(closed);
}

}  // namespace
