// The client's side of one connection, as the hub's client and control
// sessions see it. Two forms:
//
//   in-process  the desktop shell's two queues of 256 frames: the hub takes
//               frames from the up queue and puts frames, or the end marker
//               that `close` puts, into the down queue;
//   WebSocket   one binary message per frame over an accepted WebSocket
//               (test tools and later network clients): `recv` also gives an
//               item to skip for a text message, `close` sends a close
//               message, `ping` a ping.
//
// A message longer than one frame (65,519 bytes) ends a WebSocket client.
// Sessions give neither form a cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/async/queue.hpp"
#include "proto/frame.hpp"

namespace ombrel_hub_engine::client_edge {

using ombrel_proto::Frame;

inline constexpr std::size_t kEdgeSlots = 256;

// An item of the in-process down queue: a frame, or none for the end marker.
using DownItem = std::optional<Frame>;

struct EdgeRecv {
  enum class Kind : std::uint8_t {
    Frame,  // a frame from the client
    Skip,   // a message that is no frame (text)
    End,    // the client is gone
  };
  Kind kind = Kind::End;
  Frame frame;
};

class ClientEdge {
 public:
  class Impl;

  // The in-process form over the two queues' hub-side ends.
  ClientEdge(ombrel_config_common::async::QueueReceiver<Frame> up,
             ombrel_config_common::async::QueueSender<DownItem> down);
  explicit ClientEdge(std::unique_ptr<Impl> impl);
  ClientEdge(ClientEdge&&) noexcept;
  ClientEdge& operator=(ClientEdge&&) noexcept;
  ~ClientEdge();

  // The next frame from the client; End once the client is gone.
  boost::asio::awaitable<EdgeRecv> recv();
  // One frame to the client, waiting for room; false when the client is gone.
  boost::asio::awaitable<bool> send(Frame frame);
  // The end marker (in-process) or a close message (WebSocket); false when
  // the client is gone.
  boost::asio::awaitable<bool> close();
  // A ping (WebSocket); the in-process form has nothing to ping: true.
  boost::asio::awaitable<bool> ping();

  // Ends the edge for the hub: a pending `recv` gives End, a pending `send`
  // false, and the client sees its down side end. Call it on `executor()`.
  void shutdown();

  // True for the WebSocket form (a client that is not the desktop app).
  bool is_websocket() const;
  // The executor a WebSocket edge's operations run on; none in-process.
  std::optional<boost::asio::any_io_executor> executor() const;
  // Called for every ping or pong a WebSocket client sends.
  void on_control(std::function<void()> callback);

 private:
  std::unique_ptr<Impl> impl_;
};

// The desktop's side of an in-process connection.
struct InProcessClient {
  ombrel_config_common::async::QueueSender<Frame> up;
  ombrel_config_common::async::QueueReceiver<DownItem> down;
};

// Two queues of 256 frames and their two ends.
std::pair<ClientEdge, InProcessClient> make_in_process();

// Takes the WebSocket upgrade whose request the caller has read, answering
// the subprotocol "ombrel.v1" when the client offers it. The socket's
// executor should be a strand.
boost::asio::awaitable<std::expected<ClientEdge, std::string>> accept_websocket(
    boost::asio::ip::tcp::socket socket,
    boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace ombrel_hub_engine::client_edge
