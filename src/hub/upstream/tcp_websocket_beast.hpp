// The class behind tcp_websocket.hpp, over Beast. Included only by the
// files that hold its Beast code: tcp_websocket.cpp (the messages, and the
// class's virtual table), tcp_websocket_client.cpp (the client's handshake)
// and tcp_websocket_server.cpp (the server's upgrade). Each composition is
// compiled in one of them only, and none of them takes long.
#pragma once

#include <optional>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "hub/upstream/beast_stream.hpp"
#include "hub/upstream/tcp_websocket.hpp"

namespace ombrel_hub_engine::upstream {

// Writes of frames already waiting leave together (see corked_stream.hpp).
class BeastTcpWebSocket final
    : public beast_stream::BeastStream<beast_stream::CorkedStream<boost::asio::ip::tcp::socket>, TcpWebSocket> {
 public:
  using BeastStream::BeastStream;

  boost::asio::ip::tcp::socket& socket() override;
  void on_close_message(std::function<void()> callback) override;

  boost::asio::awaitable<std::expected<std::string, std::string>> handshake(ClientHandshake request) override;

  boost::asio::awaitable<std::expected<UpgradeHead, std::string>> read_request(std::size_t header_limit) override;
  boost::asio::awaitable<void> refuse(unsigned status, std::string text) override;
  boost::asio::awaitable<std::expected<void, std::string>> accept(std::string protocol, bool encrypted) override;
  boost::asio::awaitable<std::expected<void, std::string>> accept(
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      std::optional<std::string> protocol) override;

 private:
  // The request `read_request` read, kept for the answers to it.
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
};

}  // namespace ombrel_hub_engine::upstream
