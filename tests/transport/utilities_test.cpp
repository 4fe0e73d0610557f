/*
 * Checks five small helpers of the transport package: hex text, the loopback test for addresses,
 * the grouped key text, the WebSocket upgrade request and the keepalive options. Most tests walk a
 * table whose rows pair an input with the wanted result, and stream the input into the failure
 * message so that the failing row can be told. Where a result may hold an error, an ASSERT comes
 * before it is read, since a plain EXPECT would go on and read the wrong side. Only the keepalive
 * test opens sockets, and those stay on loopback.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "transport/addr.hpp"
#include "transport/bearer.hpp"
#include "transport/hex.hpp"
#include "transport/keepalive.hpp"
#include "transport/pair.hpp"

namespace {

using namespace ombrel_transport;
using Bytes = std::vector<std::uint8_t>;

TEST(Hex, DecodeTrimsAndRefusesMalformedText) {
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  // Blank text is refused, not decoded to zero bytes. Space is trimmed at the ends only, so "0a
  // ff" fails. The second literal is split because a \x escape takes every hex digit after it and
  // would swallow "00ff". The é rows have an even number of bytes, so a check of the length alone
  // would let them through.
  const Case cases[] = {
      {"  0aFF \n", Bytes{0x0a, 0xff}},
      {"\xe2\x80\x83" "00ff\xc2\xa0", Bytes{0x00, 0xff}},  // Unicode spaces at the ends
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0a\xc3\xa9", std::nullopt},  // é: non-ASCII bytes are never digits
      {"\xc3\xa9\xc3\xa9", std::nullopt},
      {"0a ff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text), c.want) << c.text;
}

TEST(Hex, EncodeIsLowerCaseAndRoundTrips) {
  const Bytes b{0x00, 0x0a, 0xff};
  EXPECT_EQ(encode_hex(b), "000aff");
  EXPECT_EQ(decode_hex(encode_hex(b)), b);
  EXPECT_EQ(encode_hex(Bytes{}), "");
}

TEST(Addr, LoopbackOnlyWithoutResolvingNames) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},  {"127.9.9.9", true},     {"[::1]:443", true},
      {"::1", true},             {"[::1]", true},         {"::ffff:127.0.0.1", true},
      {"127.0.0.1:99999", true}, {"[::ffff:127.1.2.3]:80", true},
      {"10.0.0.5:22", false},    {"0.0.0.0:80", false},   {"[::]:80", false},
      {"localhost:8080", false}, {"localhost", false},    {"", false},
      {"::ffff:10.0.0.1", false}, {"128.0.0.1", false},   {"0127.0.0.1", false},
  };
  for (const auto& [addr, local] : cases) EXPECT_EQ(addr_is_local(addr), local) << addr;
}

TEST(HubKeyText, GroupsOfEightInLowerCase) {
  const std::string key = "  00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF \n";
  const std::string text = pair::hub_key_text(key);
  EXPECT_EQ(text,
            "00112233-44556677-8899aabb-ccddeeff-00112233-44556677-8899aabb-ccddeeff");
  // 64 digits make 8 groups, with 7 dashes between them: 64 + 7 = 71.
  EXPECT_EQ(text.size(), 71u);
  // A short last group is kept as it is, with no padding and no dash at the end.
  EXPECT_EQ(pair::hub_key_text("ABCDEF0123"), "abcdef01-23");
  EXPECT_EQ(pair::hub_key_text(""), "");
}

// Copies the value out of the request. Beast gives an empty string for an absent field, so this
// alone cannot tell a missing header from an empty one.
std::string field(const ClientRequest& r, boost::beast::http::field f) {
  return std::string(r.request[f]);
}

TEST(Bearer, RequestCarriesSubprotocolAndOptionalSecret) {
  namespace http = boost::beast::http;
  struct Case {
    const char* secret;
    const char* authorization;  // nullptr: no header
  };
  const Case cases[] = {
      {"", nullptr},
      {"s3cret", "Bearer s3cret"},
      {"with\ttab", "Bearer with\ttab"},
  };
  for (const auto& c : cases) {
    auto r = bearer_request("ws://127.0.0.1:7000/", c.secret);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(field(*r, http::field::sec_websocket_protocol), "ombrel.v1");
    // Counts the fields because an empty secret must leave the header out, not send it blank.
    EXPECT_EQ(r->request.count(http::field::authorization), c.authorization ? 1u : 0u);
    if (c.authorization) {
      EXPECT_EQ(field(*r, http::field::authorization), c.authorization);
    }
    EXPECT_EQ(r->request.method(), http::verb::get);
    EXPECT_EQ(r->request.target(), "/");
    EXPECT_EQ(field(*r, http::field::host), "127.0.0.1:7000");
    EXPECT_EQ(field(*r, http::field::upgrade), "websocket");
    EXPECT_EQ(field(*r, http::field::sec_websocket_version), "13");
    // The key is a 16-byte nonce in base64, which takes 24 characters with its padding.
    EXPECT_EQ(field(*r, http::field::sec_websocket_key).size(), 24u);
    EXPECT_EQ(r->host, "127.0.0.1");
    EXPECT_EQ(r->port, "7000");
  }
  // Each request has a fresh key.
  EXPECT_NE(field(*bearer_request("ws://h/", ""), http::field::sec_websocket_key),
            field(*bearer_request("ws://h/", ""), http::field::sec_websocket_key));
}

TEST(Bearer, RefusesControlBytesInTheSecret) {
  // Tab is the control byte that passes, as the table in the test above shows; these ones are
  // refused before a request is made. The expected message is fixed text and does not repeat the
  // secret.
  for (const char* secret : {"line\nfeed", "cr\rhere", "nul\x01", "del\x7f"}) {
    auto r = bearer_request("ws://127.0.0.1:7000/", secret);
    ASSERT_FALSE(r.has_value()) << secret;
    EXPECT_EQ(r.error().message, "invalid secret in the header");
    EXPECT_EQ(r.error().cause, make_error_code(Cause::header_value));
  }
}

TEST(Bearer, UrlForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  };
  // Without a port the scheme decides: 80 for ws, 443 for wss. The scheme may be in upper case, an
  // IPv6 host loses its brackets, and a missing path becomes "/", also in front of a bare query,
  // so "?q" is requested as "/?q".
  const Case ok[] = {
      {"ws://10.1.2.3/", "10.1.2.3", "80", "/"},
      {"ws://example.org", "example.org", "80", "/"},
      {"wss://example.org/x?y=1", "example.org", "443", "/x?y=1"},
      {"ws://[::1]:9000/ws", "::1", "9000", "/ws"},
      {"WS://h:1?q", "h", "1", "/?q"},
  };
  for (const auto& c : ok) {
    auto r = bearer_request(c.url, "");
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->request.target(), c.target) << c.url;
  }
  for (const char* bad : {"http://h/", "h:80", "ws://", "ws://:80/", "ws://h:99999/",
                          "ws://h:x/", "ws://u@h/", "ws://h/#f", "ws://h /", "ws://[::1/"}) {
    auto r = bearer_request(bad, "");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().cause, make_error_code(Cause::url)) << bad;
  }
}

int int_option(int fd, int level, int name) {
  // If getsockopt fails, -1 is returned, which matches none of the values expected below.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(Keepalive, ArmsTheSocketOptions) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which the client reads back from local_endpoint.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // Connecting before accept does not block for good: the kernel completes the handshake from the
  // listen queue, so one thread can play both ends.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  // The probe count is a system setting that may differ between machines, so the test compares it
  // with its earlier value instead of a fixed number.
  const int count_before = int_option(client.native_handle(), IPPROTO_TCP, TCP_KEEPCNT);

  arm_keepalive(client);
  arm_keepalive(server);
  for (auto* s : {&client, &server}) {
    const int fd = s->native_handle();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Times are in seconds. With a probe count of 9, for example, a silent peer is given up after
    // about 20 + 9 * 5 = 65 seconds.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), count_before);
  }
  // A closed socket is ignored without a fuss.
  asio::ip::tcp::socket closed(io);
  arm_keepalive(closed);
}

}  // namespace
