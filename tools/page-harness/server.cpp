// The harness's HTTP side: its files, the bridge's script and the test
// calls; the pages' WebSockets are in page.cpp.
#include "server.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ardu_desktop/bridge.hpp"
#include "ardu_desktop/scheme.hpp"
#include "client_core/init_script.hpp"
#include "common/logging.hpp"
#include "common/no_delay.hpp"

#include "build_info.hpp"
#include "state.hpp"

namespace page_harness {

namespace websocket = beast::websocket;
namespace bridge = ombrel_ardu_desktop::bridge;
namespace log = ombrel_config_common::logging;

namespace {

// Sixteen random bytes give a token of 32 hex digits. A failed RAND_bytes throws, and since the
// State constructor calls this, no server comes up with a predictable token.
std::string random_token() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the harness token");
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

// Returns the first pair whose decoded key matches. A missing key gives nullopt, while a key
// without a value gives an empty string: for "conn", "a=1&conn=7" gives "7", "conn" gives "" and
// "a=1" gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (desk::scheme::decode_percent(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : desk::scheme::decode_percent(pair.substr(eq + 1));
    // The last pair has no '&'. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Decimal digits only, within 32 bits: "-1", "1.5", "0x1" and "4294967296"
// are not connection numbers.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // The largest accepted number, 4294967295, has ten digits. The length limit keeps v at
  // 9999999999 or less, so the 64-bit sum cannot overflow before the range check below; it also
  // refuses longer texts padded with zeros.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Chosen by the extension alone, case included, so ".HTML" is served as application/octet-stream.
// The views point at string literals and stay valid after the return.
std::string_view content_type_of(const fs::path& file) {
  static const std::map<std::string, std::string_view> kTypes{
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".woff2", "font/woff2"},      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".ogg", "audio/ogg"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// The file of the pages folder a request path names, never one outside it:
// no "..", no empty or hidden segment, no symbolic link that leads out.
std::optional<fs::path> page_file(const fs::path& root, std::string_view rel) {
  // Decoding comes before the split, so the checks see what the file system will see: "%2e%2e" is
  // tested as ".." and "%2F" as a separator.
  const std::string name = desk::scheme::decode_percent(rel);
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return std::nullopt;
  fs::path path = root;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // A leading slash or "a//b" yields an empty segment and is refused. A single trailing slash
    // leaves no further segment, so "a/" goes on as "a". The dot test covers ".", ".." and hidden
    // names at once.
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    path /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  // Resolves symbolic links and fails when the file does not exist, so the comparison below works
  // on the real location.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with the root /srv/pages, a file in
  // /srv/pages2 does not match. The root must already be canonical, or files inside it would be
  // refused too.
  const auto [end, ignored] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (end != root.end() || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Reply plain(http::status status, std::string body) {
  return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// no-store makes the browser ask again each time, since the recorded calls change between
// requests.
Reply json_reply(std::string body) {
  return Reply{http::status::ok, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

// The script expression of the bridge's transport: a WebSocket to the
// harness, opened as the script loads, answers matched by number.
std::string transport_call(std::string_view token) {
  // Doubled braces are literal ones for fmt; the only placeholder is the token, which needs no
  // escaping as it is hex. Binary messages start with the channel number in big-endian order, as
  // Page::frame writes it: bytes 0, 0, 1, 2 mean channel 258. The empty catch on the opened
  // promise only silences the unhandled rejection; calls made later still get the error through
  // their own then.
  return fmt::format(R"JS((() => {{
  const url = 'ws://' + location.host + '/__bridge?t={}';
  const waiting = new Map();
  let next = 1;
  const shell = () => window.__OMBREL_SHELL__;
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  const opened = new Promise((resolve, reject) => {{
    ws.addEventListener('open', () => resolve(ws));
    ws.addEventListener('error', () => reject('the page harness bridge is unreachable'));
  }});
  opened.catch(() => {{}});
  ws.addEventListener('message', (e) => {{
    if (typeof e.data !== 'string') {{
      const id = new DataView(e.data).getUint32(0);
      shell().__deliver([[id, new Uint8Array(e.data, 4)]]);
      return;
    }}
    const m = JSON.parse(e.data);
    if ('re' in m) {{
      const w = waiting.get(m.re);
      waiting.delete(m.re);
      if (w) w.resolve(m.a);
    }} else if ('end' in m) {{
      shell().__deliver([[m.end, null]]);
    }} else if ('ev' in m) {{
      shell().__event(m.ev, m.payload);
    }}
  }});
  ws.addEventListener('close', () => {{
    for (const w of waiting.values()) w.reject('the page harness bridge closed');
    waiting.clear();
  }});
  return (text) => opened.then((s) => new Promise((resolve, reject) => {{
    const id = next++;
    waiting.set(id, {{ resolve, reject }});
    s.send(JSON.stringify({{ id, msg: text }}));
  }}));
}})())JS",
                     token);
}

}  // namespace

namespace {

// Serves one connection, request after request, until the peer closes, keep-alive ends or the
// bridge takes over the stream. The buffer lives outside the loop because a read may already hold
// the start of the next request.
asio::awaitable<void> serve_client(tcp::socket socket, std::shared_ptr<Server::State> server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a new one. A body above the
    // limit fails the read and ends the connection.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMessageMax);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    // Both views point into req, so they must not be used once req has been moved to serve_bridge.
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    if (path == "/__bridge" && websocket::is_upgrade(req)) {
      const auto q = target.find('?');
      const auto token = query_value(q == std::string_view::npos ? "" : target.substr(q + 1), "t");
      const auto origin = req[http::field::origin];
      // Browsers let a page of any site open a WebSocket to a local port, but they send its
      // Origin, so that must match as well as the token. A missing token is nullopt, which never
      // equals the string.
      if (token == server->token && std::string_view(origin.data(), origin.size()) == server->origin) {
        co_await serve_bridge(std::move(stream), std::move(req), server);
        co_return;
      }
      OMBREL_LOG(log::Level::warn, kTarget, "refused a bridge upgrade",
                 {"origin", std::string(origin.data(), origin.size())});
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "forbidden\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }

    const Reply reply = server->answer(req);
    http::response<http::string_body> res{reply.status, req.version()};
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    if (req.method() != http::verb::head) res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // A HEAD reply has no body but reports the length GET would have. This has to follow
    // prepare_payload, which sets the length from the empty body.
    if (req.method() == http::verb::head) res.content_length(reply.body.size());
    auto [wec, written] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) {
      // Closing only the sending side lets the client read the whole reply before it sees the end
      // of the stream.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_clients(std::shared_ptr<Server::State> server) {
  for (;;) {
    // Each connection gets its own strand, and the accepted socket is bound to it. The handlers of
    // one connection therefore never run at the same time, while different connections can run in
    // parallel.
    asio::any_io_executor strand = asio::make_strand(server->ex);
    auto [ec, socket] = co_await server->acceptor.async_accept(strand, kTuple);
    // Tested before ec, because closing the acceptor also ends the pending accept with an error;
    // the other way round, the loop would go on with a closed acceptor. Other errors cost just
    // that one accept.
    if (!server->acceptor.is_open()) co_return;
    if (ec) continue;
    // The bridge carries keys and their echoes: none waits for an acknowledgement.
    ombrel_config_common::set_no_delay(socket);
    asio::co_spawn(strand, serve_client(std::move(socket), server), asio::detached);
  }
}

}  // namespace

// The acceptor reads the member ex and the dialog reads setup.pick, as the parameters have been
// moved from. Members are initialised in the order of their declaration, so ex must be declared
// before acceptor and setup before dialog.
Server::State::State(asio::any_io_executor executor, Setup s)
    : ex(std::move(executor)),
      setup(std::move(s)),
      acceptor(asio::make_strand(ex)),
      token(random_token()),
      dialog(setup.pick) {}

// The first matching prefix or path wins, and whatever is left goes to the scheme with its full
// target, query included. Needs config_js, origin and scheme, which the Server constructor fills
// in before start().
Reply Server::State::answer(const http::request<http::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  if (path.starts_with("/__harness/")) {
    // Only the tests (no Origin) and the harness's own pages reach these.
    const auto from = req[http::field::origin];
    if (!from.empty() && std::string_view(from.data(), from.size()) != origin)
      return plain(http::status::forbidden, "forbidden\n");
    return harness(req.method(), path, query, req.body());
  }
  if (path == "/config.js") {
    return Reply{http::status::ok, {{"Content-Type", "text/javascript"}, {"Cache-Control", "no-store"}}, config_js};
  }
  if (setup.pages && path.starts_with("/__test/")) {
    auto file = page_file(*setup.pages, path.substr(std::string_view("/__test/").size()));
    if (!file) return plain(http::status::not_found, "not found\n");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    Reply r{http::status::ok, {{"Content-Type", std::string(content_type_of(*file))}}, body.str()};
    // Test pages get the same policy the scheme is constructed with, so they run under the
    // restrictions of the other pages.
    if (file->extension() == ".html") r.headers.emplace_back("Content-Security-Policy", context.page_policy);
    return r;
  }
  auto answered = scheme->answer(target);
  return Reply{static_cast<http::status>(answered.status), std::move(answered.headers), std::move(answered.body)};
}

// The branches test path and method together. The check near the end then turns a known path with
// the wrong method into 405, and any other path into 404.
Reply Server::State::harness(http::verb method, std::string_view path, std::string_view query,
                             const std::string& body) {
  if (path == "/__harness/calls" && method == http::verb::get) return json_reply(calls.dump());
  if (path == "/__harness/emit" && method == http::verb::post) {
    const auto event = query_value(query, "event");
    if (!event || event->empty()) return plain(http::status::bad_request, "emit needs ?event=NAME\n");
    json payload;  // null for an empty body
    if (!body.empty()) {
      payload = json::parse(body, nullptr, false);
      if (payload.is_discarded()) return plain(http::status::bad_request, "the payload is not JSON\n");
    }
    std::size_t reached = 0;
    // Counts the pages that queued the event, not those that have received it: Page::text returns
    // before the write is done.
    emit(*event, payload, reached);
    return json_reply(fmt::format(R"({{"pages":{}}})", reached));
  }
  if (path == "/__harness/drop" && method == http::verb::post) {
    const auto text = query_value(query, "conn");
    const auto conn = text ? parse_u32(*text) : std::nullopt;
    if (!conn) return plain(http::status::bad_request, "drop needs ?conn=N, N a connection number\n");
    // A connection that could not be dropped is still a 200 reply, with false in its body; 400 is
    // kept for a missing or malformed number.
    const bool dropped = setup.links->drop(*conn);
    return json_reply(fmt::format(R"({{"dropped":{}}})", dropped));
  }
  if (path == "/__harness/calls" || path == "/__harness/emit" || path == "/__harness/drop")
    return plain(http::status::method_not_allowed, "method not allowed\n");
  return plain(http::status::not_found, "not found\n");
}

namespace {

// The application handle of the update commands: no window and no loop of
// its own (work runs where it is asked for), its events sent to every page.
class PagesApp final : public ombrel_client_core::InlineApp {
 public:
  // The state owns this object through updates_app, so a shared pointer back would form a cycle
  // and neither would be freed.
  explicit PagesApp(std::weak_ptr<Server::State> server) : server_(std::move(server)) {}
  bool emit(std::string_view event, std::string_view payload) override {
    const auto server = server_.lock();
    if (!server) return false;
    std::size_t reached = 0;
    server->emit(std::string(event), json::parse(payload, nullptr, false), reached);
    // True means the state still exists, even when no page was open to get the event.
    return true;
  }

 private:
  std::weak_ptr<Server::State> server_;
};

}  // namespace

// The order matters: the port is known only after bind, the origin needs the port, and the update
// handle needs the finished shared state. A failing open, bind or listen throws, so no half-built
// server is left.
Server::Server(asio::any_io_executor ex, std::uint16_t port, Setup setup)
    : state_(std::make_shared<State>(std::move(ex), std::move(setup))) {
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  state_->origin = fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port());

  std::string record;
  if (state_->setup.record) {
    // The record is pasted in as it stands, so it must be a valid JavaScript expression.
    record = "window.__OMBREL__=" + *state_->setup.record + ";";
  } else {
    record = ombrel_client_core::ombrel_init_script(desk::kEdition, desk::kProductName, "ipc", std::nullopt,
                                                    std::nullopt);
  }
  // The record comes first, so window.__OMBREL__ is set before the bridge script runs.
  state_->config_js = record + "\n" + bridge::page_script(transport_call(state_->token)) + "\n";

  state_->scheme.emplace(state_->context.assets, state_->context.page_policy, true);

  // The update state as the app sets it up: this build's key and feed
  // (OMBREL_UPDATE_ENDPOINT serves tests), update.json of the state root.
  // The harness is no install site, so it never installs or relaunches.
  state_->updates =
      update::Updates::load_with_ownership(true, false, desk::update_config(state_->context, build_version()));
  state_->updates_app = std::make_shared<PagesApp>(state_);
  const auto* store = state_->setup.webstore;
  // The callback holds the bare store pointer, so the store must outlive the state. Capturing
  // state_ instead would make the state own itself through its scheme.
  state_->scheme->set_backup([store]() -> std::optional<std::string> {
    if (store == nullptr) return std::nullopt;
    return store->backup();
  });
}

Server::~Server() { stop(); }

std::string Server::origin() const { return state_->origin; }

// The socket already listens, so clients that connect earlier wait in the backlog. The coroutine
// shares the state and can outlast the Server object.
void Server::start() { asio::co_spawn(state_->acceptor.get_executor(), accept_clients(state_), asio::detached); }

// Returns before the acceptor is closed. The close is posted to the acceptor's strand because the
// accept loop uses it there, and the captured state keeps it alive after the destructor. A second
// call is harmless, and connections already accepted run on until they end.
void Server::stop() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace page_harness
