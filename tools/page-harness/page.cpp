// The pages' bridge WebSockets: Beast's WebSocket templates of the harness
// live in this one translation unit.
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "ardu_desktop/bridge.hpp"
#include "ardu_desktop/commands.hpp"
#include "runner/ws/requests/settings_reply.hpp"
#include "state.hpp"

namespace page_harness {

namespace websocket = beast::websocket;
namespace commands = ombrel_ardu_desktop::commands;
namespace bridge = ombrel_ardu_desktop::bridge;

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
        // The result is taken as the rvalue the reply is called with: a copy
        // of it made for the call is what g++ 12 loses track of at -O3.
        reply = [self, inner = std::move(reply)](commands::Result&& result) {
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

namespace {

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

}  // namespace

std::shared_ptr<desk::hub_links::Channel> Page::channel(std::string_view ref) {
  const auto id = bridge::channel_id(ref);
  if (!id) return nullptr;
  return std::make_shared<PageChannel>(weak_from_this(), *id);
}

asio::awaitable<void> serve_bridge(beast::tcp_stream stream, http::request<http::string_body> req,
                                   std::shared_ptr<Server::State> server) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMessageMax);
  // A frame goes to the page as one WebSocket frame, as the runner's and the
  // hub's links send them: Beast would cut it into 4 KiB pieces, and the
  // browser hands each piece to the page's thread as a task of its own.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  co_await run_page(std::move(ws), server);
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

}  // namespace page_harness
