/*
 * Performs blocking HTTP GET requests over TLS, or over plain TCP to this machine. `get` gives
 * each hop its own event loop, on which `fetch_once` resolves, connects and shakes hands, and
 * `exchange` sends the request and streams the body to the caller's callbacks. A redirect comes
 * back as a location that `get` checks before the next hop. One `Deadline` spans all hops, and a
 * `Stopper` can end the running loop from another thread.
 */
#include "client_core/update/http.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace ombrel_client_core::update::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr int kMaxRedirects = 5;
// The size of the body window, and so the largest piece `on_chunk` receives.
constexpr std::size_t kPiece = 1024 * 1024;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Exactly one member is set: `head` once the body was delivered, `location` when another hop is
// needed.
struct Outcome {
  std::optional<Head> head;        // the final answer
  std::optional<std::string> location;  // a redirect to follow
};

using Result = std::expected<Outcome, std::string>;

// One time limit with two meanings. For a `whole` request the end is fixed at construction, so
// every step and redirect shares it. Otherwise each `arm` starts the time anew: with 20 s, a body
// taking minutes passes as long as no single step takes longer. It keeps a reference to the
// request, which must outlive it.
class Deadline {
 public:
  Deadline(const Request& r) : r_(r), end_(std::chrono::steady_clock::now() + r.timeout) {}
  void arm(beast::tcp_stream& s) const {
    if (r_.whole)
      s.expires_at(end_);
    else
      s.expires_after(r_.timeout);
  }
  std::string timed_out() const {
    return fmt::format("the request timed out after {} ms", r_.timeout.count());
  }

 private:
  const Request& r_;
  std::chrono::steady_clock::time_point end_;
};

std::string failure(const Deadline& d, std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return d.timed_out();
  return fmt::format("{}: {}", what, ec.message());
}

// Other 3xx codes, such as 304, count as final answers and go to `on_head`.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The connection as the HTTP exchange sees it, plain TCP or TLS alike:
// Beast's HTTP code is compiled once, for this type, and reaches the real
// stream through one virtual call per read or write.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~ByteStream() = default;
  virtual executor_type get_executor() = 0;

  // A virtual function cannot be a template, so the buffer sequence is flattened into a vector and
  // the handler type-erased before the virtual call. The vector copies pointers and lengths only;
  // the memory behind them must stay valid until the handler runs.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          read_some(std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                                      asio::buffer_sequence_end(buffers)),
                    Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          write_some(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                                     asio::buffer_sequence_end(buffers)),
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

 protected:
  virtual void read_some(std::vector<asio::mutable_buffer> buffers, Handler handler) = 0;
  virtual void write_some(std::vector<asio::const_buffer> buffers, Handler handler) = 0;
};

// Adapts one concrete stream. It holds only a reference, so the stream must outlive the adapter
// and every operation started through it.
template <class Stream>
class ByteStreamOf final : public ByteStream {
 public:
  explicit ByteStreamOf(Stream& stream) : stream_(stream) {}
  executor_type get_executor() override { return stream_.get_executor(); }

 protected:
  void read_some(std::vector<asio::mutable_buffer> buffers, Handler handler) override {
    stream_.async_read_some(std::move(buffers), on_stream(std::move(handler)));
  }
  void write_some(std::vector<asio::const_buffer> buffers, Handler handler) override {
    stream_.async_write_some(std::move(buffers), on_stream(std::move(handler)));
  }

 private:
  // The handler as the stream's executor runs it (Beast's stream cannot
  // post to the type-erased handler's own executor). Both are the request's
  // one-thread event loop.
  auto on_stream(Handler handler) {
    return asio::bind_executor(stream_.get_executor(),
                               [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                                 // The type-erased handler can be moved but not copied and is
                                 // called once, as an rvalue; hence the mutable lambda.
                                 std::move(handler)(ec, n);
                               });
  }

  Stream& stream_;
};

// Sends one request on a connected stream and reads its answer. `lowest` is the TCP layer beneath
// `stream`, where the timeouts are set even when the bytes pass through TLS.
asio::awaitable<Result> exchange(ByteStream& stream, beast::tcp_stream& lowest, const Url& url, const Request& r,
                                 const Deadline& d, const OnHead& on_head, const OnChunk& on_chunk) {
  boost::system::error_code ec;
  // Errors land in `ec` instead of being thrown. Each await overwrites it, so it must be looked at
  // before the next one.
  auto with_ec = asio::redirect_error(asio::use_awaitable, ec);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.target, 11};
  const bool default_port = url.port == (url.tls ? "443" : "80");
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // The port is named only when it differs from the scheme's default: 443 over TLS is left out,
  // 8443 is written.
  req.set(bhttp::field::host, default_port ? host : host + ":" + url.port);
  req.set(bhttp::field::user_agent, "ombrel-ardu-updater");
  req.set(bhttp::field::connection, "close");
  // `set` replaces a field of the same name, so the caller's headers win over the ones above.
  for (const auto& [k, v] : r.headers) req.set(k, v);
  d.arm(lowest);
  co_await bhttp::async_write(stream, req, with_ec);
  if (ec) co_return std::unexpected(failure(d, "cannot send the request", ec));

  // Reading the header may also pull in the first body bytes. They stay in this buffer, so the
  // body reads below must use the same one.
  beast::flat_buffer buffer;
  buffer.reserve(kPiece);
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's own default limit would refuse a large announced length while reading the header. It
  // is lifted until the check below has reported the size; then `max_body` takes its place.
  parser.body_limit(boost::none);
  d.arm(lowest);
  co_await bhttp::async_read_header(stream, buffer, parser, with_ec);
  if (ec) co_return std::unexpected(failure(d, "cannot read the response", ec));
  const auto& msg = parser.get();
  Head head;
  head.status = msg.result_int();
  // The standard reason phrase, whatever the server wrote beside the code.
  head.reason = std::string(bhttp::obsolete_reason(msg.result()));
  if (head.reason == "<unknown-status>") head.reason = std::string(msg.reason());
  if (const auto len = parser.content_length()) head.content_length = *len;
  // A redirect returns before `on_head` and without reading its body. A redirect status without a
  // Location field is treated as a final answer.
  if (is_redirect(head.status) && msg.find(bhttp::field::location) != msg.end()) {
    co_return Outcome{std::nullopt, std::string(msg[bhttp::field::location])};
  }
  if (auto ok = on_head(head); !ok) co_return std::unexpected(ok.error());
  if (head.content_length && *head.content_length > r.max_body)
    co_return std::unexpected(fmt::format("the answer is larger than {} bytes ({} announced)", r.max_body,
                                          *head.content_length));
  // Covers answers that announce no length, such as chunked ones.
  parser.body_limit(r.max_body);
  std::vector<char> piece(kPiece);
  while (!parser.is_done()) {
    // The parser writes into this window and lowers `size` to the room left, so both are set anew
    // each round. With 1048576 bytes offered and 748576 left, the piece holds 300000.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    d.arm(lowest);
    co_await bhttp::async_read_some(stream, buffer, parser, with_ec);
    // The window is full, which is no failure: the piece is delivered and the next round offers an
    // empty window.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit)
      co_return std::unexpected(fmt::format("the answer is larger than {} bytes", r.max_body));
    if (ec) co_return std::unexpected(failure(d, "cannot read the response", ec));
    const std::size_t n = piece.size() - parser.get().body().size;
    // A round can consume framing only and yield no body bytes.
    if (n > 0) {
      if (auto ok = on_chunk(std::string_view(piece.data(), n)); !ok) co_return std::unexpected(ok.error());
    }
  }
  co_return Outcome{head, std::nullopt};
}

// Makes one hop without following redirects. Streams and adapters live in this coroutine's frame,
// so `exchange` is awaited here rather than returned to the caller.
asio::awaitable<Result> fetch_once(const Url& url, const Request& r, const Deadline& d, const OnHead& on_head,
                                   const OnChunk& on_chunk) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto with_ec = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(url.host, url.port, with_ec);
  if (ec) co_return std::unexpected(failure(d, fmt::format("cannot resolve {}", url.host), ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& e : found) {
    // Plain http goes to this machine only, whatever the name resolves to.
    if (!url.tls && !e.endpoint().address().is_loopback()) continue;
    endpoints.push_back(e.endpoint());
  }
  if (endpoints.empty()) co_return std::unexpected(fmt::format("plain http is refused for {}", url.host));

  if (!url.tls) {
    beast::tcp_stream stream(ex);
    d.arm(stream);
    co_await stream.async_connect(endpoints, with_ec);
    if (ec) co_return std::unexpected(failure(d, fmt::format("cannot connect to {}", url.host), ec));
    ByteStreamOf<beast::tcp_stream> bytes(stream);
    co_return co_await exchange(bytes, stream, url, r, d, on_head, on_chunk);
  }

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  // With peer verification on, a certificate that does not chain to OpenSSL's default trust store
  // fails the handshake.
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  SSL* native = stream.native_handle();
  // The certificate must also match the host, or one issued for another name would be accepted. An
  // address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only; a name is used for both.
  if (is_ip_literal(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, url.host.c_str());
    SSL_set1_host(native, url.host.c_str());
  }
  auto& lowest = beast::get_lowest_layer(stream);
  d.arm(lowest);
  co_await lowest.async_connect(endpoints, with_ec);
  if (ec) co_return std::unexpected(failure(d, fmt::format("cannot connect to {}", url.host), ec));
  d.arm(lowest);
  co_await stream.async_handshake(ssl::stream_base::client, with_ec);
  if (ec) {
    // The verify result adds the certificate's problem to the general handshake error. A timeout
    // drops this text and reports the time limit.
    std::string why = ec.message();
    if (const long v = SSL_get_verify_result(native); v != X509_V_OK)
      why += fmt::format(" ({})", X509_verify_cert_error_string(v));
    if (ec == beast::error::timeout) co_return std::unexpected(d.timed_out());
    co_return std::unexpected(fmt::format("the TLS handshake with {} failed: {}", url.host, why));
  }
  ByteStreamOf<beast::ssl_stream<beast::tcp_stream>> bytes(stream);
  co_return co_await exchange(bytes, lowest, url, r, d, on_head, on_chunk);
}

// `location` taken against `base`.
std::expected<Url, std::string> resolve(const Url& base, std::string_view location) {
  if (iequals_prefix(location, "http://") || iequals_prefix(location, "https://")) return parse_url(location);
  if (location.starts_with("//")) return parse_url(std::string(base.tls ? "https:" : "http:") + std::string(location));
  Url out = base;
  if (location.starts_with("/")) {
    out.target = std::string(location);
  } else {
    // A relative location replaces what follows the last slash of the base path, and the base
    // query is dropped: "/a/b?x=1" with "c" gives "/a/c".
    const auto path_end = base.target.find('?');
    const auto path = base.target.substr(0, path_end);
    out.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  // A fragment is never part of a request, so it is cut off.
  if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  return out;
}

}  // namespace

// A request's event loop, known to its stopper while it runs.
class Running {
 public:
  // The flag is read and the loop registered under one lock. A concurrent `stop` therefore either
  // finds the loop in the list or has set the flag before it is read here.
  Running(Stopper* s, asio::io_context& io) : s_(s), io_(io) {
    if (s_ == nullptr) return;
    std::lock_guard lock(s_->m_);
    if (s_->stopped_) io_.stop();  // run() then returns at once
    s_->running_.push_back(&io_);
  }
  // Must run before the event loop is destroyed, since `stop` calls through the stored pointers
  // while holding the same lock.
  ~Running() {
    if (s_ == nullptr) return;
    std::lock_guard lock(s_->m_);
    std::erase(s_->running_, &io_);
  }
  // A copy's destructor would unregister the loop while the original still runs it.
  Running(const Running&) = delete;

 private:
  Stopper* s_;
  asio::io_context& io_;
};

// The flag stays set after the loops are stopped, so a stop that falls between two redirect hops
// still reaches the next one.
void Stopper::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
  for (auto* io : running_) io->stop();
}

bool Stopper::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

// Judges the name or literal address without resolving it. The comparison is case-sensitive and
// relies on `parse_url` having lowered the host.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("not an absolute http(s) URL: {}", text)); };
  Url url;
  std::string_view rest;
  if (iequals_prefix(text, "https://")) {
    rest = text.substr(8);
  } else if (iequals_prefix(text, "http://")) {
    url.tls = false;
    rest = text.substr(7);
  } else {
    return bad();
  }
  // Spaces and control characters are refused anywhere in the text, which keeps line breaks out of
  // the request line and the Host field.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad();
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  // User information before the host is refused rather than split off.
  if (authority.find('@') != std::string_view::npos) return bad();
  std::string_view host = authority, port;
  // "[::1]:8080" gives the host "::1" and the port "8080"; anything but a colon after the bracket
  // is refused.
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad();
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(":")) return bad();
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Splits at the last colon. An IPv6 address without brackets leaves colons in the host, which
    // the character check below refuses.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad();
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
                    (c == ':' && authority.starts_with("["));
    if (!ok) return bad();
  }
  for (char c : port)
    if (c < '0' || c > '9') return bad();
  // The length is tested first, so stoul sees at most five digits and cannot overflow. 65535
  // passes and 65536 does not; an empty port takes the scheme's default.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return bad();
  url.host = std::string(host);
  for (auto& c : url.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  std::string target = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  // A query directly after the host needs a path: "?q=1" becomes "/?q=1", and an empty target
  // becomes "/".
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  url.target = std::move(target);
  return url;
}

// Looks at the host name only; `fetch_once` applies the same rule to the resolved addresses.
std::expected<void, std::string> allowed(const Url& url) {
  if (!url.tls && !is_loopback_host(url.host))
    return std::unexpected(fmt::format("plain http is refused for {}: use https", url.host));
  return {};
}

// Blocks until the final answer, an error or a stop. `on_head` sees only the final answer, and
// `on_chunk` may already have delivered pieces when an error is returned.
std::expected<Head, std::string> get(const Request& request, const OnHead& on_head, const OnChunk& on_chunk) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(url.error());
  if (auto ok = allowed(*url); !ok) return std::unexpected(ok.error());
  const Deadline deadline(request);
  for (int redirects = 0;; ++redirects) {
    asio::io_context io;
    Result result = std::unexpected(std::string("the request did not run"));
    // The coroutine borrows the url, the request and the callbacks. That holds because the loop
    // runs to its end here, and `url` changes only after the hop has finished.
    asio::co_spawn(io, fetch_once(*url, request, deadline, on_head, on_chunk),
                   [&](std::exception_ptr e, Result r) {
                     // An exception from the coroutine or a callback becomes an error text instead
                     // of leaving `run`.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         result = std::unexpected(std::string(ex.what()));
                       }
                     } else {
                       result = std::move(r);
                     }
                   });
    {
      const Running running(request.stopper, io);
      io.run();
    }
    // Tested before `result`, which still holds its starting text when the loop was stopped early.
    // A stop also wins over an answer that had just completed.
    if (request.stopper && request.stopper->stopped()) return std::unexpected(std::string(kStopped));
    if (!result) return std::unexpected(result.error());
    if (result->head) return *result->head;
    // `redirects` counts the hops already followed: five are allowed, so at most six requests are
    // sent and a redirect in the sixth answer is the error.
    if (redirects == kMaxRedirects) return std::unexpected(std::string("too many redirects"));
    auto next = resolve(*url, *result->location);
    if (!next) return std::unexpected(next.error());
    // Plain http is followed only from one loopback host to another over plain http. A redirect
    // from https to http is refused even when it names localhost.
    const bool loopback_to_loopback = !url->tls && is_loopback_host(url->host) && is_loopback_host(next->host);
    if (!next->tls && !loopback_to_loopback)
      return std::unexpected(fmt::format("refused a redirect to {}: only https is followed", *result->location));
    url = std::move(next);
  }
}

// Accepts every status, so the caller must check `head.status`. The body is gathered in memory,
// bounded by the request's `max_body`.
std::expected<std::pair<Head, std::string>, std::string> get_text(const Request& request) {
  std::string body;
  auto head = get(request, [](const Head&) -> std::expected<void, std::string> { return {}; },
                  [&](std::string_view piece) -> std::expected<void, std::string> {
                    body.append(piece);
                    return {};
                  });
  if (!head) return std::unexpected(head.error());
  return std::pair{*head, std::move(body)};
}

}  // namespace ombrel_client_core::update::http
