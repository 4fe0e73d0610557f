// The updater's HTTP(S) client: one GET, its redirects followed, its body
// handed over in chunks. Safe by construction:
//   - HTTPS verifies the peer against the system's trust store (OpenSSL's
//     default paths, so SSL_CERT_FILE works), checks the host name and sends
//     it as SNI;
//   - plain http:// only to this machine (loopback names and addresses);
//   - at most 5 redirects, each to https:// (or loopback to loopback);
//   - a body longer than the caller's limit is refused: by its
//     Content-Length before any byte is read, or cut where it passes it.
// Each call runs its own event loop on the calling thread (it blocks).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace ombrel_client_core::update::http {

// Ends requests from another thread: once `stop` was called, every request
// run under it fails at once with kStopped, those under way included (their
// event loop is stopped, so a read that waits for a slow server ends too).
class Stopper {
 public:
  void stop();
  bool stopped() const;

 private:
  friend class Running;
  mutable std::mutex m_;
  bool stopped_ = false;
  std::vector<boost::asio::io_context*> running_;
};

inline constexpr std::string_view kStopped = "the download was stopped because the app is quitting";

struct Url {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, beginning with "/"
};

// An absolute http:// or https:// URL; the error says why not.
std::expected<Url, std::string> parse_url(std::string_view text);
// "localhost" or a loopback address.
bool is_loopback_host(std::string_view host);
// Plain http is only for loopback hosts.
std::expected<void, std::string> allowed(const Url& url);

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Each wait (connecting, the handshake, sending, every read) may last this
  // long; with `whole` set the limit is for the request as a whole.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  bool whole = true;
  std::uint64_t max_body = 1 << 20;
  // When set, `stop` on it ends the request (see Stopper).
  Stopper* stopper = nullptr;
};

struct Head {
  unsigned status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
};

// Called once the final response's head has arrived; an error ends the
// request with that text (the body is not read).
using OnHead = std::function<std::expected<void, std::string>(const Head&)>;
// Called for each piece of the body; an error ends the request.
using OnChunk = std::function<std::expected<void, std::string>(std::string_view)>;

// Runs the request. The result is the final head; the body went to
// `on_chunk`. A response that is not a success still gives its head
// (`on_head` decides what it means).
std::expected<Head, std::string> get(const Request& request, const OnHead& on_head, const OnChunk& on_chunk);

// The body as text, for small documents.
std::expected<std::pair<Head, std::string>, std::string> get_text(const Request& request);

}  // namespace ombrel_client_core::update::http
