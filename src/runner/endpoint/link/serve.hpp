// The plugin-link connection: a version-4 connection from its first line to
// its end, after the endpoint's first-line reader handed it over.
//
// One task reads the client's lines (one at a time, at most 65,536 bytes
// with the line feed) and acts on them; a writer task writes the link's
// queued lines in order; each bus call of a session runs in a task of its
// own, at most 16 at once. A provider's link passes its lines to the
// provider's handling once introduced (provider.hpp). When the link ends,
// its session is released, the bus is told that a provider's connection
// ended, and the writer writes what was queued before it stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async/queue.hpp"
#include "runner/endpoint/link/links.hpp"

namespace ombrel_runner::endpoint {
struct Handover;
}

namespace ombrel_runner::endpoint::link {

// The longest line a link reads, its line feed included.
inline constexpr std::size_t kLineMax = 65536;
// Calls of one session link being worked out at once.
inline constexpr int kSessionCallsMax = 16;

boost::asio::awaitable<void> serve_link(Handover conn, std::optional<pid_t> pid, std::shared_ptr<Links> links);

// What wakes a link's reader: bytes from the client, the end of what the
// client sends, and the kick that ends the link (a replaced or revoked
// provider link, a writer over its bytes). They all arrive through one
// queue, fed by a task that reads the socket and one that waits for the
// kick, so nothing is lost to a race between two waits: with `a || b`, a
// kick taken by the losing side would be dropped and the link would stay
// open until the client closed it.
struct LinkInput {
  enum class Kind : std::uint8_t { Bytes, Eof, Failed, Kick };
  Kind kind = Kind::Bytes;
  std::string bytes;
};

// The client's lines of one link, read from its inputs.
class LineReader {
 public:
  enum class Got : std::uint8_t { Line, Closed, Over, Kicked };
  // `buffered`: what the first-line reader read past the first line.
  explicit LineReader(std::string buffered) : buf_(std::move(buffered)) {}
  // The next line (with its line feed when it had one) into `line`. A kick
  // ends the reading as soon as it is taken, even with lines still queued
  // behind it; a line over `kLineMax` gives `Over`.
  boost::asio::awaitable<Got> next(std::string& line,
                                   ombrel_config_common::async::QueueReceiver<LinkInput>& inputs);

 private:
  std::string buf_;
  bool ended_ = false;
};

}  // namespace ombrel_runner::endpoint::link
