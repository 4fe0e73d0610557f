// A runner link: the one live connection between the hub and one runner, one
// frame per binary WebSocket message both ways. Frames that client sessions
// put into the link's queue go down to the runner; every frame the runner
// sends goes to the fan-out, which offers it to the runner's subscribers.
//
// A link has two tasks. The writer ("hub upstream writer") takes frames from
// the queue of 256, seals them when the link is encrypted and sends each as
// one message; the messages of frames already waiting in the queue leave
// together, in one system call where the stream allows it. The reader ("hub upstream reader") hands each binary message
// (opened when encrypted) to `Fanout::dispatch`; text, ping and pong
// messages only restart the idle limit. The reader starts only when its
// caller says so (`DeferredReader::start`), after the link is in the pool,
// so no frame reaches the fan-out before the runner is announced.
//
// The reader ends on, in this order of precedence: the close signal (any
// `UpstreamConn::close`, or every handle gone), the writer's end, the idle
// limit, or the end of the stream. Its teardown clears the alive flag,
// closes the runner's subscriber list when the link's generation is still
// the runner's current one (so an old link never closes a newer link's
// clients), announces `runner_removed` then and only on links that hold a
// control bus, and also gives the close signal, so the writer of a dead
// link ends and the connection is released.
//
// The idle limit, the close signal and the writer's end each end a pending
// read by closing the stream: the link is over then. A read is never
// cancelled for anything else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/queue.hpp"
#include "common/async/watch.hpp"
#include "hub/control/bus.hpp"
#include "hub/fanout.hpp"
#include "proto/frame.hpp"
#include "transport/noise/codec.hpp"

namespace ombrel_hub_engine::upstream::conn {

using ombrel_proto::Bytes;
using ombrel_proto::Frame;

inline constexpr std::string_view kTarget = "ombrel_hub_engine::upstream::conn";

// A dialled or dial-in runner silent for this long is dead.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{50};
// The link's frame queue.
inline constexpr std::size_t kFrameSlots = 256;

// The writer's end reasons, as the reader logs them.
inline constexpr std::string_view kWriteHalfClosed = "write half closed";
inline constexpr std::string_view kNoiseSealFailed = "noise seal failed";
inline constexpr std::string_view kClosedByHub = "closed by the hub";
inline constexpr std::string_view kWriteFailed = "write failed";

// The largest message a link reads: one frame, plus the seal's tag on an
// encrypted link.
std::size_t read_message_max(bool encrypted);

// One message read from a link's stream.
struct Message {
  enum class Kind : std::uint8_t {
    Binary,  // one frame
    Text,    // a text message: never a frame
    End,     // the stream ended (a close message, a read error, an oversized message)
  };
  Kind kind = Kind::End;
  // The message's bytes, valid until the next read.
  Bytes bytes;
};

// The message stream a link runs over (a WebSocket over TCP, over a local
// socket, over an in-memory pipe). One read and one write may be in flight
// at once; every operation runs on `executor()`, which serialises them.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // The next message. Pings and pongs are answered or taken inside the
  // stream and reported through `on_control` only.
  virtual boost::asio::awaitable<Message> read() = 0;
  // Sends one binary message; false when the stream failed. With `more`
  // the caller has the next message in hand and writes it at once: the
  // stream may then hold this one back and send both in one system call.
  // The last message of a run is written without `more`.
  virtual boost::asio::awaitable<bool> write(Bytes frame, bool more = false) = 0;
  // Drops the connection: a pending read or write ends, later ones fail.
  // Call it on the executor.
  virtual void close() = 0;

  // Called on the executor for every ping or pong the peer sends.
  std::function<void()> on_control;
};

// The cipher of an encrypted link, shared by its writer (seal) and reader
// (open): each holds the lock for one message.
struct SharedCodec {
  explicit SharedCodec(ombrel_transport::noise::NoiseCodec c) : codec(std::move(c)) {}
  ombrel_config_common::async::AsyncMutex mutex;
  ombrel_transport::noise::NoiseCodec codec;
};

// The runner's texts as the caller knows them (empty on dialled links).
struct RunnerTexts {
  std::string inst;
  std::string provider_id;
  std::string version;
};

// The handle of one link. Copies share the link; when the last copy goes,
// the frame queue closes and the close signal counts as given.
class UpstreamConn {
 public:
  UpstreamConn() = default;

  const std::string& runner_id() const { return id_; }
  const std::string& inst() const { return texts_.inst; }
  const std::string& provider_id() const { return texts_.provider_id; }
  const std::string& version() const { return texts_.version; }

  // True from the making of the link until the reader's teardown.
  bool alive() const { return alive_->load(std::memory_order_acquire); }

  // Puts a frame into the link's queue, waiting for room; false once the
  // writer has ended.
  boost::asio::awaitable<bool> send(Frame frame) const;
  // Puts a frame when there is room now (the frame stays on full or closed).
  ombrel_config_common::async::TrySend try_send(Frame& frame) const;

  // Gives the close signal: both tasks end, the reader logs "upstream closed
  // by the hub". Never waits, never fails.
  void close() const;

  explicit operator bool() const { return alive_ != nullptr; }

 private:
  friend struct Maker;
  std::string id_;
  RunnerTexts texts_;
  mutable ombrel_config_common::async::QueueSender<Frame> frames_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<ombrel_config_common::async::WatchSender<bool>> close_;
};

// The reader of a link made but not started. Dropping it unstarted releases
// its share of the stream and nothing else: no teardown, no event.
class DeferredReader {
 public:
  DeferredReader();
  DeferredReader(DeferredReader&&) noexcept;
  DeferredReader& operator=(DeferredReader&&) noexcept;
  ~DeferredReader();

  // Starts the reader task on the stream's executor with the link's
  // generation from `Fanout::open_runner`; returns at once.
  void start(std::uint64_t generation) &&;

  struct Parts;

 private:
  friend struct Maker;
  std::unique_ptr<Parts> parts_;
};

struct LinkOptions {
  // The cipher of an encrypted link; none on plain links.
  std::shared_ptr<SharedCodec> codec;
  // The control bus that hears `runner_removed`; none on dialled links.
  std::optional<control::ControlBus> bus;
  // The idle limit; none: the reader waits for messages without a limit.
  std::optional<std::chrono::steady_clock::duration> idle;
};

// Makes the link over a stream whose handshake is done and starts its
// writer. Never fails.
std::pair<UpstreamConn, DeferredReader> run_tasks_deferred(std::shared_ptr<MessageStream> stream,
                                                           std::string runner_id, RunnerTexts texts,
                                                           fanout::Fanout fanout, LinkOptions options);

// The text of a transport error for logs and callers: its context, then its
// cause ("noise open: authentication failed").
std::string error_text(const ombrel_transport::Error& error);

}  // namespace ombrel_hub_engine::upstream::conn
