// A connection's outbound queue and its writer.
//
// Everything a connection sends leaves through one bounded queue of 256
// messages, written by one task. Producers (the connection itself, the
// request handlers and the tasks they spawn, the list pushes, the picture
// replay) wait while the queue is full; a send fails only once the writer
// has ended and the queue is closed. The writer seals each binary message
// when the link is encrypted (pings are never sealed) and writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/queue.hpp"
#include "common/async/semaphore.hpp"
#include "proto/frame.hpp"
#include "runner/pty/chunk.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/ws/link.hpp"
#include "runner/ws/sessions_reply.hpp"
#include "runner/session/view_queue.hpp"

namespace ombrel_runner::ws::conn {

inline constexpr std::size_t kOutboundSlots = 256;
// A message longer than a frame (a reply on a plain link that echoes a long
// request's text, say) may be as long as the longest message the client
// sent; of those a connection queues one at a time, so its queue holds at
// most 256 frames and one such message.
inline constexpr std::size_t kOutboundLargeFrom = ombrel_proto::FRAME_MAX;
// A writer that finds several frames ready writes them as one run, which
// the link may send in one go; a run ends at this many frames or once it
// holds this many bytes, so other writers get their turn.
inline constexpr std::size_t kRunFrames = 64;
inline constexpr std::size_t kRunBytes = 256 * 1024;

struct OutMessage {
  enum class Kind : std::uint8_t { Binary, Ping };
  Kind kind = Kind::Binary;
  Message bytes;  // one frame; empty for a ping
  // A ready frame shared with the session (a Stdout frame), written from
  // where it lies instead of `bytes`.
  Chunk shared;
  // Set for a view's output: once the view is detached its frames still on
  // their way are not written.
  std::shared_ptr<const std::atomic<bool>> gone;
  // The permit of a message above kOutboundLargeFrom, given back once the
  // message is written or dropped.
  std::shared_ptr<void> large;

  std::string_view frame() const { return shared.empty() ? std::string_view(bytes) : shared.view(); }
};

using OutboundReceiver = ombrel_config_common::async::QueueReceiver<OutMessage>;

// A sending end of the outbound queue; copies share the queue.
class OutboundSender final : public Outbound {
 public:
  OutboundSender() = default;
  explicit OutboundSender(ombrel_config_common::async::QueueSender<OutMessage> tx,
                          std::shared_ptr<ombrel_config_common::async::Semaphore> large = nullptr)
      : tx_(std::move(tx)), large_(std::move(large)) {}

  // Waits for room (and, for a message above kOutboundLargeFrom, until no
  // other such message is queued); false when the queue is closed (the
  // message is dropped).
  boost::asio::awaitable<bool> send(OutMessage message);
  boost::asio::awaitable<bool> send_frame(Message frame);
  // As send_frame, the outcome dropped.
  boost::asio::awaitable<void> push(Message message) override;
  bool is_closed() const { return !tx_ || tx_.is_closed(); }
  void reset() {
    tx_.reset();
    large_.reset();
  }

 private:
  ombrel_config_common::async::QueueSender<OutMessage> tx_;
  std::shared_ptr<ombrel_config_common::async::Semaphore> large_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound();

// The binary message of a view's item: a Stdout frame unchanged, or the
// byte 2 followed by an event's text.
Message view_to_msg(ViewMessage item);
// The same as an outbound message; a Stdout frame is not copied but shared.
OutMessage view_to_out(ViewMessage item);
// The byte 2 followed by the text.
Message event_text_frame(std::string_view text);

// Writes a run of frames in order, each but the last marked as followed by
// another, so a link that holds frames back always gets the write that
// sends them; false when the link failed (the rest is not written).
boost::asio::awaitable<bool> write_run(Link& link, const std::vector<OutMessage>& run);

// Who writes to the link now. The writer writes what the outbound queue
// holds; a view's forwarder writes its frame itself when nothing else is
// written or waits to be (the frame then crosses no other task or thread on
// its way to the socket), else queues it behind the rest. Everything here
// runs on the link's executor, one at a time.
struct WriteGate {
  explicit WriteGate(boost::asio::any_io_executor ex) : idle(std::move(ex)) {}
  bool writer_busy = false;  // the writer holds a message
  bool direct_busy = false;  // a forwarder writes a frame
  // Frames of views waiting in the outbound queue: while there are any, a
  // view's next frame queues behind them.
  std::size_t view_frames_queued = 0;
  // Rung when a forwarder's write ends, for a writer that waits for it.
  Doorbell idle;
  bool plain = true;  // the link is not encrypted
  std::shared_ptr<OutboundReceiver> queue;
};

// The writer's body, run as the task "runner ws writer": a message is
// written only while no forwarder writes. Ends when the queue is closed and
// drained, or a seal or a write fails, or the connection resets the queue
// (its abort); then the queue is closed and what it still holds is dropped.
boost::asio::awaitable<void> writer_task(std::shared_ptr<Link> link, std::shared_ptr<OutboundReceiver> queue,
                                         std::shared_ptr<CodecCell> codec, std::shared_ptr<WriteGate> gate);

}  // namespace ombrel_runner::ws::conn
