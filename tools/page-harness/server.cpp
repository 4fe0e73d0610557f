// Beast's templates of the harness live in this one translation unit.
#include "server.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ardu_desktop/bridge.hpp"
#include "ardu_desktop/commands.hpp"
#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"
#include "client_core/init_script.hpp"
#include "client_core/update/state.hpp"
#include "common/logging.hpp"
#include "common/no_delay.hpp"
#include "runner/ws/requests/settings_reply.hpp"

#include "build_info.hpp"

namespace page_harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace desk = ombrel_ardu_desktop;
namespace commands = ombrel_ardu_desktop::commands;
namespace bridge = ombrel_ardu_desktop::bridge;
namespace log = ombrel_config_common::logging;
namespace update = ombrel_client_core::update;

using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "page_harness";
// Room for a backup of 4 MiB written as JSON text inside a bridge message.
constexpr std::size_t kMessageMax = 64 << 20;

std::string random_token() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the harness token");
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (desk::scheme::decode_percent(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : desk::scheme::decode_percent(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Decimal digits only, within 32 bits: "-1", "1.5", "0x1" and "4294967296"
// are not connection numbers.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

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
  const std::string name = desk::scheme::decode_percent(rel);
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return std::nullopt;
  fs::path path = root;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    path /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto [end, ignored] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (end != root.end() || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

struct Reply {
  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Reply plain(http::status status, std::string body) {
  return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Reply json_reply(std::string body) {
  return Reply{http::status::ok, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

// The script expression of the bridge's transport: a WebSocket to the
// harness, opened as the script loads, answers matched by number.
std::string transport_call(std::string_view token) {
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

// Every call the pages made: {"cmd":…,"args":…}, in arrival order.
class Calls {
 public:
  void add(std::string cmd, json args) {
    nlohmann::ordered_json entry;
    entry["cmd"] = std::move(cmd);
    entry["args"] = std::move(args);
    std::lock_guard lock(mu_);
    list_.push_back(std::move(entry));
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    return list_.dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  nlohmann::ordered_json list_ = nlohmann::ordered_json::array();
};

// The file dialog of `ombrel_add_custom_type`: the --pick path, else the
// user cancels.
class PickDialog final : public desk::FileDialog {
 public:
  explicit PickDialog(std::optional<fs::path> pick) : pick_(std::move(pick)) {}
  asio::awaitable<std::optional<desk::DialogAnswer>> pick_one_file(std::string) override {
    if (pick_) co_return desk::DialogAnswer{desk::LocalFile{*pick_}};
    co_return desk::DialogAnswer{desk::Cancelled{}};
  }

 private:
  std::optional<fs::path> pick_;
};

class Page;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor ex;
  Setup setup;
  tcp::acceptor acceptor;
  std::string token = random_token();
  std::string origin;
  std::string config_js;
  desk::ShellContext context = desk::build_context();
  std::optional<desk::scheme::Scheme> scheme;
  PickDialog dialog;
  Calls calls;
  std::mutex pages_mu;
  std::map<std::uint64_t, std::weak_ptr<Page>> pages;
  std::uint64_t next_page = 1;
  // The desktop's update state and the handle its events go out through
  // (to every page); made by the server once this state exists.
  ombrel_client_core::App updates_app;
  std::shared_ptr<update::Updates> updates;

  State(asio::any_io_executor executor, Setup s)
      : ex(std::move(executor)), setup(std::move(s)), acceptor(asio::make_strand(ex)), dialog(setup.pick) {}

  Reply answer(const http::request<http::string_body>& req);
  Reply harness(http::verb method, std::string_view path, std::string_view query, const std::string& body);
  void emit(const std::string& event, const json& payload, std::size_t& reached);
};

namespace {

// One page: its bridge WebSocket, its command table and the channels it made.
class Page final : public std::enable_shared_from_this<Page>, public commands::Shell, public bridge::Host {
 public:
  Page(websocket::stream<beast::tcp_stream> ws, std::shared_ptr<Server::State> server)
      : ws_(std::move(ws)),
        server_(std::move(server)),
        table_(*this,
               commands::State{.links = server_->setup.links,
                               .diag = server_->setup.diag,
                               .webstore = server_->setup.webstore,
                               .app = nullptr,
                               .attention_style = server_->setup.attention_style,
                               .attention_master = nullptr},
               server_->ex),
        updates_(*this, commands::State{.app = server_->updates_app, .updates = server_->updates}, server_->ex) {}

  // Reads the page's calls until its WebSocket ends, then closes the
  // connections it opened.
  asio::awaitable<void> run() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      if (ws_.got_binary()) continue;
      const std::string text = beast::buffers_to_string(buffer.cdata());
      const json message = json::parse(text, nullptr, false);
      if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
          !message.contains("msg") || !message["msg"].is_string())
        continue;
      call(message["id"].get<std::uint64_t>(), message["msg"].get<std::string>());
    }
    std::vector<std::uint32_t> opened;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      out_.clear();
      opened.swap(opened_);
    }
    for (auto conn : opened) server_->setup.links->close(conn);
  }

  // A frame for one of the page's channels; false once the page is gone.
  bool frame(std::uint32_t channel, const ombrel_proto::Frame& frame) {
    std::string bytes(4 + frame.size(), '\0');
    bytes[0] = static_cast<char>(channel >> 24);
    bytes[1] = static_cast<char>(channel >> 16);
    bytes[2] = static_cast<char>(channel >> 8);
    bytes[3] = static_cast<char>(channel);
    std::copy(frame.begin(), frame.end(), bytes.begin() + 4);
    return put(true, std::move(bytes));
  }
  bool text(std::string message) { return put(false, std::move(message)); }

  // commands::Shell
  std::shared_ptr<desk::hub_links::Channel> channel(std::string_view ref) override;
  std::expected<fs::path, std::string> resource_dir() override { return server_->setup.resources; }
  std::expected<void, std::string> open_path(const fs::path& path) override {
    record("opener.openPath", {{"path", path.string()}});
    return {};
  }
  desk::FileDialog& file_dialog() override { return server_->dialog; }
  std::optional<ombrel_runner::ws::conn::SettingsPlace> settings_place() override {
    if (server_->setup.runner == nullptr) return std::nullopt;
    return ombrel_runner::ws::conn::settings_place(*server_->setup.runner);
  }

  // bridge::Host: the window has nothing to do here; the opener records.
  std::expected<nlohmann::ordered_json, std::string> window_call(std::string_view op) override {
    record("window." + std::string(op), json::object());
    if (op == "isFullscreen" || op == "isMaximized") return false;
    return nullptr;
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    record("opener.openUrl", {{"url", url}});
    return {};
  }
  std::expected<void, std::string> reveal_item(std::string_view path) override {
    record("opener.revealItemInDir", {{"path", path}});
    return {};
  }
  void page_event(std::string_view event, const json& payload) override {
    record("emit", {{"event", event}, {"payload", payload}});
  }

 private:
  void record(std::string cmd, json args) { server_->calls.add(std::move(cmd), std::move(args)); }

  void call(std::uint64_t id, const std::string& message) {
    auto self = shared_from_this();
    // The reply keeps the page (the table's shell) alive until the command
    // has answered.
    auto answer = [self, id](const commands::Result& result) {
      nlohmann::ordered_json reply;
      reply["re"] = id;
      reply["a"] = bridge::answer_text(result);
      self->text(reply.dump());
    };
    auto dispatch = [self](std::string_view name, json args, commands::Reply reply) {
      self->record(std::string(name), args);
      if (name == "ombrel_open") {
        reply = [self, inner = std::move(reply)](commands::Result result) {
          if (result && result->is_number_unsigned()) self->opened(result->get<std::uint32_t>());
          inner(std::move(result));
        };
      }
      // The update commands reach the update state, whose events go to the
      // pages; the others run without the application handle, as before.
      auto& table = name.starts_with("update_") ? self->updates_ : self->table_;
      return table.call(name, std::move(args), std::move(reply));
    };
    bridge::handle(message, dispatch, *this, answer);
  }

  void opened(std::uint32_t conn) {
    bool gone = false;
    {
      std::lock_guard lock(mu_);
      gone = gone_;
      if (!gone) opened_.push_back(conn);
    }
    if (gone) server_->setup.links->close(conn);
  }

  bool put(bool binary, std::string bytes) {
    {
      std::lock_guard lock(mu_);
      if (gone_) return false;
      out_.emplace_back(binary, std::move(bytes));
      if (writing_) return true;
      writing_ = true;
    }
    // Outside the lock: on the strand the writer may start at once.
    asio::co_spawn(ws_.get_executor(), write_out(shared_from_this()), asio::detached);
    return true;
  }

  // One writer at a time, on the WebSocket's strand, until the queue is empty.
  static asio::awaitable<void> write_out(std::shared_ptr<Page> self) {
    for (;;) {
      std::pair<bool, std::string> next;
      {
        std::lock_guard lock(self->mu_);
        if (self->out_.empty() || self->gone_) {
          self->writing_ = false;
          co_return;
        }
        next = std::move(self->out_.front());
        self->out_.pop_front();
      }
      self->ws_.binary(next.first);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(next.second), kTuple);
      if (ec) {
        std::lock_guard lock(self->mu_);
        self->gone_ = true;
        self->writing_ = false;
        self->out_.clear();
        co_return;
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server::State> server_;
  commands::Dispatcher table_;
  commands::Dispatcher updates_;
  std::mutex mu_;
  std::deque<std::pair<bool, std::string>> out_;
  bool writing_ = false;
  bool gone_ = false;
  std::vector<std::uint32_t> opened_;
};

class PageChannel final : public desk::hub_links::Channel {
 public:
  PageChannel(std::weak_ptr<Page> page, std::uint32_t id) : page_(std::move(page)), id_(id) {}
  bool deliver(ombrel_proto::Frame frame) override {
    auto page = page_.lock();
    return page && page->frame(id_, frame);
  }
  void closed() override {
    if (auto page = page_.lock()) page->text(fmt::format(R"({{"end":{}}})", id_));
  }

 private:
  std::weak_ptr<Page> page_;
  std::uint32_t id_;
};

std::shared_ptr<desk::hub_links::Channel> Page::channel(std::string_view ref) {
  const auto id = bridge::channel_id(ref);
  if (!id) return nullptr;
  return std::make_shared<PageChannel>(weak_from_this(), *id);
}

asio::awaitable<void> run_page(websocket::stream<beast::tcp_stream> ws, std::shared_ptr<Server::State> server) {
  auto page = std::make_shared<Page>(std::move(ws), server);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(server->pages_mu);
    number = server->next_page++;
    server->pages.emplace(number, page);
  }
  co_await page->run();
  std::lock_guard lock(server->pages_mu);
  server->pages.erase(number);
}

asio::awaitable<void> serve_client(tcp::socket socket, std::shared_ptr<Server::State> server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMessageMax);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    if (path == "/__bridge" && websocket::is_upgrade(req)) {
      const auto q = target.find('?');
      const auto token = query_value(q == std::string_view::npos ? "" : target.substr(q + 1), "t");
      const auto origin = req[http::field::origin];
      if (token == server->token && std::string_view(origin.data(), origin.size()) == server->origin) {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(kMessageMax);
        auto [aec] = co_await ws.async_accept(req, kTuple);
        if (aec) co_return;
        co_await run_page(std::move(ws), server);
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
    if (req.method() == http::verb::head) res.content_length(reply.body.size());
    auto [wec, written] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_clients(std::shared_ptr<Server::State> server) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(server->ex);
    auto [ec, socket] = co_await server->acceptor.async_accept(strand, kTuple);
    if (!server->acceptor.is_open()) co_return;
    if (ec) continue;
    // The bridge carries keys and their echoes: none waits for an acknowledgement.
    ombrel_config_common::set_no_delay(socket);
    asio::co_spawn(strand, serve_client(std::move(socket), server), asio::detached);
  }
}

}  // namespace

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
    if (file->extension() == ".html") r.headers.emplace_back("Content-Security-Policy", context.page_policy);
    return r;
  }
  auto answered = scheme->answer(target);
  return Reply{static_cast<http::status>(answered.status), std::move(answered.headers), std::move(answered.body)};
}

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
    emit(*event, payload, reached);
    return json_reply(fmt::format(R"({{"pages":{}}})", reached));
  }
  if (path == "/__harness/drop" && method == http::verb::post) {
    const auto text = query_value(query, "conn");
    const auto conn = text ? parse_u32(*text) : std::nullopt;
    if (!conn) return plain(http::status::bad_request, "drop needs ?conn=N, N a connection number\n");
    const bool dropped = setup.links->drop(*conn);
    return json_reply(fmt::format(R"({{"dropped":{}}})", dropped));
  }
  if (path == "/__harness/calls" || path == "/__harness/emit" || path == "/__harness/drop")
    return plain(http::status::method_not_allowed, "method not allowed\n");
  return plain(http::status::not_found, "not found\n");
}

void Server::State::emit(const std::string& event, const json& payload, std::size_t& reached) {
  nlohmann::ordered_json message;
  message["ev"] = event;
  message["payload"] = payload;
  const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  std::vector<std::shared_ptr<Page>> live;
  {
    std::lock_guard lock(pages_mu);
    for (auto& [number, weak] : pages)
      if (auto page = weak.lock()) live.push_back(std::move(page));
  }
  for (auto& page : live)
    if (page->text(text)) ++reached;
}

namespace {

// The application handle of the update commands: no window and no loop of
// its own (work runs where it is asked for), its events sent to every page.
class PagesApp final : public ombrel_client_core::InlineApp {
 public:
  explicit PagesApp(std::weak_ptr<Server::State> server) : server_(std::move(server)) {}
  bool emit(std::string_view event, std::string_view payload) override {
    const auto server = server_.lock();
    if (!server) return false;
    std::size_t reached = 0;
    server->emit(std::string(event), json::parse(payload, nullptr, false), reached);
    return true;
  }

 private:
  std::weak_ptr<Server::State> server_;
};

}  // namespace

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
    record = "window.__OMBREL__=" + *state_->setup.record + ";";
  } else {
    record = ombrel_client_core::ombrel_init_script(desk::kEdition, desk::kProductName, "ipc", std::nullopt,
                                                    std::nullopt);
  }
  state_->config_js = record + "\n" + bridge::page_script(transport_call(state_->token)) + "\n";

  state_->scheme.emplace(state_->context.assets, state_->context.page_policy, true);

  // The update state as the app sets it up: this build's key and feed
  // (OMBREL_UPDATE_ENDPOINT serves tests), update.json of the state root.
  // The harness is no install site, so it never installs or relaunches.
  state_->updates =
      update::Updates::load_with_ownership(true, false, desk::update_config(state_->context, build_version()));
  state_->updates_app = std::make_shared<PagesApp>(state_);
  const auto* store = state_->setup.webstore;
  state_->scheme->set_backup([store]() -> std::optional<std::string> {
    if (store == nullptr) return std::nullopt;
    return store->backup();
  });
}

Server::~Server() { stop(); }

std::string Server::origin() const { return state_->origin; }

void Server::start() { asio::co_spawn(state_->acceptor.get_executor(), accept_clients(state_), asio::detached); }

void Server::stop() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace page_harness
