// The WebSocket form runs over the hub's TCP WebSocket
// (upstream/tcp_websocket.hpp), whose Beast code is compiled there once.
#include "hub/client_edge.hpp"

#include "common/async/mutex.hpp"
#include "common/no_delay.hpp"
#include "hub/upstream/tcp_websocket.hpp"
#include "transport/bearer.hpp"

namespace ombrel_hub_engine::client_edge {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace async = ombrel_config_common::async;
using tcp = asio::ip::tcp;

// ClientEdge holds one of the two forms below through this interface and forwards each call to it.
// The operations are coroutines working on the form's own members, so the object must outlive
// every one still pending. Moving a ClientEdge moves only the pointer and leaves them undisturbed.
class ClientEdge::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<EdgeRecv> recv() = 0;
  virtual asio::awaitable<bool> send(Frame frame) = 0;
  virtual asio::awaitable<bool> close() = 0;
  virtual asio::awaitable<bool> ping() = 0;
  virtual void shutdown() = 0;
  virtual bool is_websocket() const = 0;
  virtual std::optional<asio::any_io_executor> executor() const = 0;
  virtual void on_control(std::function<void()> callback) = 0;
};

namespace {

class InProcessEdge final : public ClientEdge::Impl {
 public:
  InProcessEdge(async::QueueReceiver<Frame> up, async::QueueSender<DownItem> down)
      : up_(std::move(up)), down_(std::move(down)) {}

  asio::awaitable<EdgeRecv> recv() override {
    if (!up_) co_return EdgeRecv{};
    // A frame already waiting is taken without suspending; only an empty queue makes the coroutine
    // wait.
    auto next = up_.try_receive();
    if (!next) next = co_await up_.receive();
    // `up_` is tested again because `shutdown` may have reset it while this coroutine was
    // suspended. A frame received in that case is discarded and the caller gets End.
    if (!next || !up_) co_return EdgeRecv{};
    co_return EdgeRecv{EdgeRecv::Kind::Frame, std::move(*next)};
  }

  asio::awaitable<bool> send(Frame frame) override { co_return co_await put(DownItem(std::move(frame))); }
  // The marker is an empty DownItem sent through the same queue as the frames, so it takes a slot
  // like them and waits when the queue is full.
  asio::awaitable<bool> close() override { co_return co_await put(DownItem()); }
  asio::awaitable<bool> ping() override { co_return true; }

  void shutdown() override {
    // Dropping the receiver is what `recv` tests for, both on entry and after its wait. Closing
    // the sender makes later calls of `put` give false.
    up_.reset();
    if (down_) down_.close();
  }

  bool is_websocket() const override { return false; }
  std::optional<asio::any_io_executor> executor() const override { return std::nullopt; }
  void on_control(std::function<void()>) override {}

 private:
  asio::awaitable<bool> put(DownItem item) {
    if (!down_) co_return false;
    switch (down_.try_send(std::move(item))) {
      case async::TrySend::sent: co_return true;
      case async::TrySend::closed: co_return false;
      case async::TrySend::full: break;
    }
    // Reached only when the queue was full, so a frame waits for room instead of being lost.
    // Moving `item` a second time relies on `try_send` leaving it intact when it reports `full`.
    co_return co_await down_.send(std::move(item));
  }

  async::QueueReceiver<Frame> up_;
  async::QueueSender<DownItem> down_;
};

// Reads go straight to the stream, while frames, close messages and pings share the mutex
// `writes_`.
class WebSocketEdge final : public ClientEdge::Impl {
 public:
  using Stream = upstream::TcpWebSocket;
  explicit WebSocketEdge(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<EdgeRecv> recv() override {
    auto m = co_await stream_->read();
    switch (m.kind) {
      case upstream::conn::Message::Kind::Binary:
        co_return EdgeRecv{EdgeRecv::Kind::Frame, Frame(m.bytes.begin(), m.bytes.end())};
      // A text message is reported as Skip with an empty frame, so that the caller can read on;
      // giving End here would look like a departed client.
      case upstream::conn::Message::Kind::Text: co_return EdgeRecv{EdgeRecv::Kind::Skip, {}};
      case upstream::conn::Message::Kind::End: break;
    }
    co_return EdgeRecv{};
  }

  // Writes come from more than one task (frames, refusals, pings): one at
  // a time.
  asio::awaitable<bool> send(Frame frame) override {
    // The guard lives in the coroutine's frame, so the mutex stays held across the wait for the
    // write and is released when the coroutine ends.
    auto guard = co_await lock();
    co_return co_await stream_->write(frame);
  }
  asio::awaitable<bool> close() override {
    auto guard = co_await lock();
    co_return co_await stream_->send_close();
  }
  asio::awaitable<bool> ping() override {
    auto guard = co_await lock();
    co_return co_await stream_->ping();
  }

  // Takes no lock, so it need not wait behind a write that is stuck holding the mutex.
  void shutdown() override { stream_->close(); }
  bool is_websocket() const override { return true; }
  std::optional<asio::any_io_executor> executor() const override { return stream_->executor(); }
  void on_control(std::function<void()> callback) override { stream_->on_control = std::move(callback); }

 private:
  // An uncontended mutex is taken without suspending. The guard is handed to the caller, whose
  // scope then decides how long the lock lasts.
  asio::awaitable<async::AsyncMutex::Guard> lock() {
    auto guard = writes_.try_lock();
    if (!guard) guard = co_await writes_.lock();
    co_return guard;
  }

  std::shared_ptr<Stream> stream_;
  async::AsyncMutex writes_;
};

}  // namespace

ClientEdge::ClientEdge(async::QueueReceiver<Frame> up, async::QueueSender<DownItem> down)
    : impl_(std::make_unique<InProcessEdge>(std::move(up), std::move(down))) {}
ClientEdge::ClientEdge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, not in the header, because destroying a unique_ptr needs
// the complete Impl.
ClientEdge::ClientEdge(ClientEdge&&) noexcept = default;
ClientEdge& ClientEdge::operator=(ClientEdge&&) noexcept = default;
ClientEdge::~ClientEdge() = default;

// This and the calls below use `impl_` unchecked, so a moved-from ClientEdge may only be assigned
// to or destroyed.
asio::awaitable<EdgeRecv> ClientEdge::recv() { return impl_->recv(); }
asio::awaitable<bool> ClientEdge::send(Frame frame) { return impl_->send(std::move(frame)); }
asio::awaitable<bool> ClientEdge::close() { return impl_->close(); }
asio::awaitable<bool> ClientEdge::ping() { return impl_->ping(); }
void ClientEdge::shutdown() { impl_->shutdown(); }
bool ClientEdge::is_websocket() const { return impl_->is_websocket(); }
std::optional<asio::any_io_executor> ClientEdge::executor() const { return impl_->executor(); }
void ClientEdge::on_control(std::function<void()> callback) { impl_->on_control(std::move(callback)); }

std::pair<ClientEdge, InProcessClient> make_in_process() {
  // Each side, woken by the other, goes on on the thread that woke it once
  // that thread's step is done (from outside the runtime, as a post).
  auto [up_tx, up_rx] = async::make_queue<Frame>(kEdgeSlots, async::Wake::defer);
  auto [down_tx, down_rx] = async::make_queue<DownItem>(kEdgeSlots, async::Wake::defer);
  return {ClientEdge(std::move(up_rx), std::move(down_tx)), InProcessClient{std::move(up_tx), std::move(down_rx)}};
}

asio::awaitable<std::expected<ClientEdge, std::string>> accept_websocket(tcp::socket socket,
                                                                         http::request<http::string_body> request) {
  // Must come before the next line, which moves the socket into the stream.
  ombrel_config_common::set_no_delay(socket);
  auto stream = upstream::TcpWebSocket::make(std::move(socket));
  // `offered` is a view into `request`, which the coroutine holds by value, so it stays valid
  // throughout. An absent header gives an empty view and the loop does not run.
  const auto offered = request[http::field::sec_websocket_protocol];
  bool answer_protocol = false;
  for (std::string_view rest(offered.data(), offered.size()); !rest.empty();) {
    // For "a, ombrel.v1" the first round finds the comma at 1, compares "a" and leaves "
    // ombrel.v1". The second finds no comma, takes the whole rest, trims the space and matches.
    const auto comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == ombrel_transport::kSubprotocol) answer_protocol = true;
    // Leaving here matters: npos + 1 wraps to 0, so the removal below would take nothing and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Stays empty unless the client offered the name, since a WebSocket client must fail a handshake
  // that selects a subprotocol it did not request.
  std::optional<std::string> protocol;
  if (answer_protocol) protocol = std::string(ombrel_transport::kSubprotocol);
  auto taken = co_await stream->accept(request, std::move(protocol));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return ClientEdge(std::make_unique<WebSocketEdge>(std::move(stream)));
}

}  // namespace ombrel_hub_engine::client_edge
