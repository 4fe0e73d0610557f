/*
 * Moves a connection's messages from many senders to its one link. Senders put each OutMessage in
 * a bounded queue, and one above the large size must first get the single permit, which then
 * travels with it. One writer coroutine takes messages off, skips those of views that are gone,
 * and writes pings alone, sealed messages singly and plain frames in runs. It shares the link with
 * forwarders through the flags in WriteGate, and resets the queue when it stops.
 */
#include "runner/ws/writer.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "runner/log.hpp"
#include "runner/ws/conn.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;

asio::awaitable<bool> OutboundSender::send(OutMessage message) {
  if (!tx_) co_return false;
  if (large_ && message.frame().size() > kOutboundLargeFrom) {
    auto permit = large_->try_acquire();
    if (!permit) permit = co_await large_->acquire();
    if (!permit) co_return false;
    // The permit lives as long as the message, so destroying the message, written or skipped, lets
    // the next large one in.
    message.large = std::make_shared<ombrel_config_common::async::SemaphorePermit>(std::move(*permit));
  }
  // Without a round through the executor when there is room now.
  switch (tx_.try_send(std::move(message))) {
    case ombrel_config_common::async::TrySend::sent: co_return true;
    case ombrel_config_common::async::TrySend::closed: co_return false;
    case ombrel_config_common::async::TrySend::full: break;
  }
  // The same object is moved a second time here, which relies on try_send leaving it intact when
  // the queue is full.
  co_return co_await tx_.send(std::move(message));
}

asio::awaitable<bool> OutboundSender::send_frame(Message frame) {
  OutMessage m{OutMessage::Kind::Binary, std::move(frame)};
  co_return co_await send(std::move(m));
}

asio::awaitable<void> OutboundSender::push(Message message) { co_await send_frame(std::move(message)); }

std::pair<OutboundSender, OutboundReceiver> make_outbound() {
  auto [tx, rx] = ombrel_config_common::async::make_queue<OutMessage>(kOutboundSlots);
  return {OutboundSender(std::move(tx), std::make_shared<ombrel_config_common::async::Semaphore>(1)), std::move(rx)};
}

Message view_to_msg(ViewMessage item) {
  if (item.kind == ViewMessage::Kind::Frame) return Message(item.bytes.view());
  return event_text_frame(item.bytes.view());
}

OutMessage view_to_out(ViewMessage item) {
  if (item.kind == ViewMessage::Kind::Frame) return OutMessage{OutMessage::Kind::Binary, {}, std::move(item.bytes)};
  return OutMessage{OutMessage::Kind::Binary, event_text_frame(item.bytes.view()), {}};
}

Message event_text_frame(std::string_view text) {
  Message frame;
  frame.reserve(text.size() + 1);
  frame.push_back(static_cast<char>(ombrel_proto::FrameKind::Event));
  frame.append(text);
  return frame;
}

asio::awaitable<bool> write_run(Link& link, const std::vector<OutMessage>& run) {
  for (std::size_t i = 0; i < run.size(); ++i)
    if (!co_await link.write(run[i].frame(), i + 1 < run.size())) co_return false;
  co_return true;
}

asio::awaitable<void> writer_task(std::shared_ptr<Link> link, std::shared_ptr<OutboundReceiver> queue,
                                  std::shared_ptr<CodecCell> codec, std::shared_ptr<WriteGate> gate) {
  // Taking a message off the queue: a view's frame whose view is gone is
  // skipped (false).
  auto take = [&gate](OutMessage& m) {
    // Counted down even for a frame that is then skipped, since the count is of frames still in
    // the queue.
    if (m.gone && gate->view_frames_queued > 0) --gate->view_frames_queued;
    return !(m.gone && m.gone->load(std::memory_order_acquire));
  };
  std::vector<OutMessage> run;
  // A ping that ended a run, written next.
  std::optional<OutMessage> ping;
  for (;;) {
    if (!*queue) break;  // aborted
    std::optional<OutMessage> next = std::exchange(ping, std::nullopt);
    if (!next) next = queue->try_receive();
    if (!next) next = co_await queue->receive();
    if (!next) break;
    if (!take(*next)) continue;
    // Raised before the wait, so that the gate already shows a waiting writer while a forwarder
    // finishes its frame.
    gate->writer_busy = true;
    while (gate->direct_busy) co_await gate->idle.wait();
    bool ok = true;
    if (next->kind == OutMessage::Kind::Ping) {
      ok = co_await link->ping();
    } else if (codec && codec->codec) {
      std::expected<std::string, std::string> sealed;
      {
        auto guard = co_await codec->mutex.lock();
        sealed = codec->codec->seal(next->frame());
      }
      if (!sealed) {
        log::warn(kConnTarget, "noise seal failed — closing the write half", {{"error", sealed.error()}});
        gate->writer_busy = false;
        break;
      }
      next->bytes = std::move(*sealed);
      // frame() prefers a non-empty shared chunk, so leaving it set would send the unsealed frame
      // instead of the sealed bytes.
      next->shared = Chunk();
      ok = co_await link->write(next->frame());
    } else {
      // Frames already waiting behind it go with it as one run; a ping
      // waits for the next turn.
      run.clear();
      run.push_back(std::move(*next));
      std::size_t bytes = run.back().frame().size();
      // The limits are tested before a frame is added, so the last one may carry the run past
      // kRunBytes: at 262,143 bytes one more is still taken.
      while (run.size() < kRunFrames && bytes < kRunBytes && *queue && queue->size() > 0) {
        auto after = queue->try_receive();
        if (!after) break;
        if (after->kind == OutMessage::Kind::Ping) {
          ping = std::move(after);
          break;
        }
        if (!take(*after)) continue;
        run.push_back(std::move(*after));
        bytes += run.back().frame().size();
      }
      ok = co_await write_run(*link, run);
      // The vector outlives this turn, so clearing it releases the frames and any large permit
      // now, not after the next message arrives.
      run.clear();
    }
    gate->writer_busy = false;
    if (!ok) break;
  }
  queue->reset();
}

}  // namespace ombrel_runner::ws::conn
