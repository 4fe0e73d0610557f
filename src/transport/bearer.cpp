/*
 * Turns a WebSocket URL and an optional secret into the HTTP upgrade request and the host and port
 * to connect to. The URL is taken apart and checked first, then its pieces fill the request, and
 * the secret is checked just before it becomes a header. The first problem ends the work with an
 * error, so a caller gets a complete request or none. Nothing is sent from here.
 */
#include "transport/bearer.hpp"

#include <algorithm>
#include <cctype>

#include "common/base64.hpp"
#include "common/crypto.hpp"

namespace ombrel_transport {
namespace {

namespace http = boost::beast::http;

Error url_error(std::string_view why) {
  return Error{"invalid URL: " + std::string(why), make_error_code(Cause::url)};
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal trusts b to be as long as a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A header value may hold a tab and the bytes from 0x20 up, except DEL.
bool header_value_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// On success host and port are never empty and target starts with a slash. An IPv6 host loses its
// brackets in host but keeps them in authority.
struct ParsedUrl {
  std::string authority;  // as written, for the Host header
  std::string host;
  std::string port;
  std::string target;
};

std::expected<ParsedUrl, Error> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(url_error("no scheme"));
  const std::string_view scheme = url.substr(0, sep);
  std::string default_port;
  if (iequals(scheme, "ws")) {
    default_port = "80";
  } else if (iequals(scheme, "wss")) {
    default_port = "443";
  } else {
    return std::unexpected(url_error("unsupported scheme"));
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos)
    return std::unexpected(url_error("fragment in the URL"));
  // A space or line break copied into the request line or the Host header would end it early.
  // Bytes from 0x80 up pass.
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return std::unexpected(url_error("invalid character"));
  }
  const auto path_at = rest.find_first_of("/?");
  ParsedUrl out;
  out.authority = std::string(rest.substr(0, path_at));
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (out.target.front() == '?') out.target = "/" + out.target;
  std::string_view auth = out.authority;
  if (auth.find('@') != std::string_view::npos)
    return std::unexpected(url_error("credentials in the URL"));

  std::string_view port;
  // Colons inside the brackets belong to the address, so a port is looked for only after the
  // closing one: "[::1]:8080" gives host "::1" and port "8080".
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error("unclosed bracket"));
    out.host = std::string(auth.substr(1, close - 1));
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(url_error("invalid authority"));
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host, so IPv6 without brackets is refused: "::1" has an empty host,
    // and "fe80::1" leaves ":1" as its port.
    const auto colon = auth.find(':');
    out.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected(url_error("empty host"));
  // Covers a missing port and a bare trailing colon alike.
  if (port.empty()) {
    out.port = default_port;
  } else {
    // The length and digit tests come before std::stoul, which would throw on other text; "70000"
    // passes both and fails the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return std::unexpected(url_error("invalid port number"));
    out.port = std::string(port);
  }
  return out;
}

}  // namespace

std::expected<ClientRequest, Error> bearer_request(std::string_view url, std::string_view secret) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  ClientRequest out;
  out.host = std::move(parsed->host);
  out.port = std::move(parsed->port);
  auto& req = out.request;
  req.method(http::verb::get);
  req.target(parsed->target);
  req.version(11);
  req.set(http::field::host, parsed->authority);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  // The 16 random bytes become 24 base64 characters, new for each request.
  req.set(http::field::sec_websocket_key,
          ombrel_config_common::base64_encode(ombrel_config_common::random_bytes(16)));

  if (!secret.empty()) {
    std::string value = "Bearer " + std::string(secret);
    // Checked before the header is set, so a secret with a line break yields an error and no
    // request.
    if (!header_value_ok(value))
      return std::unexpected(fail("invalid secret in the header", Cause::header_value));
    req.set(http::field::authorization, value);
  }
  req.set(http::field::sec_websocket_protocol, kSubprotocol);
  return out;
}

}  // namespace ombrel_transport
