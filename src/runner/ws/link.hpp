// A client link as the runner's connection sees it: a message-oriented
// stream in the server role (one binary message per frame), and the cipher
// of an encrypted link.
//
// The connection keeps one read in flight at a time and never cancels it:
// the link ends a pending read only when it is closed. Writes (binary
// messages and pings) come from the connection's one writer, one at a time,
// and may run while a read is pending. Every operation runs on the link's
// executor, which serialises them.
//
// The WebSocket form over a stream socket is in ws_link.hpp; other carriers
// (an in-memory pipe) implement the same interface.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.hpp"

namespace ombrel_runner::ws::conn {

// One outcome of a read.
struct LinkRead {
  enum class Kind : std::uint8_t {
    Binary,  // one frame
    Text,    // a text message (never a frame)
    Close,   // the peer's close message
    End,     // the stream ended or failed
  };
  Kind kind = Kind::End;
  std::string bytes;
};

class Link {
 public:
  virtual ~Link() = default;

  // The executor every operation runs on.
  virtual boost::asio::any_io_executor executor() = 0;
  // The next message. Pings and pongs are answered or taken inside and
  // reported through `on_control` instead.
  virtual boost::asio::awaitable<LinkRead> read() = 0;
  // Sends one binary message; false when the link failed. `more`: the
  // writer writes another message right after this one, so the link may
  // hold this one back and send both in one go (a link that holds always
  // sends what it held with the next write made without `more`).
  virtual boost::asio::awaitable<bool> write(std::string_view frame, bool more = false) = 0;
  // Sends a ping with an empty payload; false when the link failed.
  virtual boost::asio::awaitable<bool> ping() = 0;
  // Drops the transport: a pending read ends, later operations fail.
  virtual void close() = 0;

  // Called (on the link's executor) for every ping or pong the peer sends.
  std::function<void()> on_control;
};

// The cipher state of an encrypted link (Noise transport): open and seal
// one frame each way.
class NoiseCodec {
 public:
  virtual ~NoiseCodec() = default;
  // The plaintext frame, or an error text.
  virtual std::expected<std::string, std::string> open(std::string_view sealed) = 0;
  // The sealed frame of one frame of at most FRAME_MAX bytes, or an error
  // text (an oversized frame is refused with seal_ceiling_message).
  virtual std::expected<std::string, std::string> seal(std::string_view frame) = 0;
};

// A codec shared by a link's reader and writer: each open or seal holds the
// lock for one message.
struct CodecCell {
  ombrel_config_common::async::AsyncMutex mutex;
  std::unique_ptr<NoiseCodec> codec;
};

}  // namespace ombrel_runner::ws::conn
