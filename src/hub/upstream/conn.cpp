#include "hub/upstream/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/watched.hpp"

namespace ombrel_hub_engine::upstream::conn {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace logging = ombrel_config_common::logging;
using Clock = std::chrono::steady_clock;
using CloseSender = async::WatchSender<bool>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::size_t read_message_max(bool encrypted) {
  return ombrel_transport::noise::FRAME_MAX + (encrypted ? ombrel_transport::noise::kTagLen : 0);
}

std::string error_text(const ombrel_transport::Error& error) {
  if (!error.cause || error.cause == ombrel_transport::Cause::frame_too_large) return error.message;
  return error.message + ": " + error.cause.message();
}

// ---- the handle -----------------------------------------------------------------

asio::awaitable<bool> UpstreamConn::send(Frame frame) const {
  switch (frames_.try_send(std::move(frame))) {
    case async::TrySend::sent: co_return true;
    case async::TrySend::closed: co_return false;
    case async::TrySend::full: break;
  }
  co_return co_await frames_.send(std::move(frame));
}

async::TrySend UpstreamConn::try_send(Frame& frame) const { return frames_.try_send(std::move(frame)); }

void UpstreamConn::close() const {
  if (close_) close_->send(true);
}

// ---- the writer -------------------------------------------------------------------

namespace {

// What the writer and its close watcher share, on the stream's executor.
struct WriterState {
  std::shared_ptr<MessageStream> stream;
  async::QueueReceiver<Frame> frames;
  bool closed_by_hub = false;
};

// Waits for the close signal (given, or every handle gone), then wakes the
// writer and ends the stream under a write that may be stuck.
asio::awaitable<void> watch_close_for_writer(async::WatchReceiver<bool> close, std::weak_ptr<WriterState> weak) {
  co_await close.changed();
  auto st = weak.lock();
  if (!st) co_return;
  st->closed_by_hub = true;
  if (st->frames) st->frames.close();
  st->stream->close();
}

// A frame sealed for an encrypted link; none when sealing failed (logged
// here).
asio::awaitable<std::optional<Frame>> seal_for_link(const std::shared_ptr<SharedCodec>& codec, Frame frame) {
  auto guard = codec->mutex.try_lock();
  if (!guard) guard = co_await codec->mutex.lock();
  auto sealed = codec->codec.seal(frame);
  guard.unlock();
  if (!sealed) {
    logging::event(logging::Level::warn, kTarget, "upstream noise seal failed — closing the connection",
                   {{"error", error_text(sealed.error())}, {"len", frame.size()}});
    co_return std::nullopt;
  }
  co_return std::move(*sealed);
}

// Each frame is one message. When the next frame is already waiting as one
// is written, that one is taken (and sealed) first and the write is told
// more follows, so a run of waiting frames leaves in one system call; the
// last of the run is written plainly and sends the run. A frame that fails
// to seal ends the writer after the frames before it were written.
asio::awaitable<void> writer_task(std::shared_ptr<WriterState> st, std::shared_ptr<SharedCodec> codec,
                                  async::OneshotSender<std::string> ended) {
  std::string_view reason = kWriteHalfClosed;
  std::optional<Frame> current;  // ready to send
  for (;;) {
    if (st->closed_by_hub) {
      reason = kClosedByHub;
      break;
    }
    if (!current) {
      auto next = st->frames.try_receive();
      if (!next) next = co_await st->frames.receive();
      if (!next || st->closed_by_hub) {
        reason = st->closed_by_hub ? kClosedByHub : kWriteHalfClosed;
        break;
      }
      if (codec) {
        current = co_await seal_for_link(codec, std::move(*next));
      } else {
        current = std::move(next);
      }
      if (!current) {
        reason = kNoiseSealFailed;
        break;
      }
    }
    std::optional<Frame> following;
    bool seal_failed = false;
    if (auto waiting = st->frames.try_receive()) {
      if (codec) {
        following = co_await seal_for_link(codec, std::move(*waiting));
        seal_failed = !following;
      } else {
        following = std::move(waiting);
      }
    }
    if (!co_await st->stream->write(*current, following.has_value())) {
      reason = st->closed_by_hub ? kClosedByHub : kWriteFailed;
      break;
    }
    if (seal_failed) {
      reason = kNoiseSealFailed;
      break;
    }
    current = std::move(following);
  }
  ended.send(std::string(reason));
  st->frames.reset();  // every later put fails
}

}  // namespace

// ---- the reader -------------------------------------------------------------------

struct DeferredReader::Parts {
  std::string runner_id;
  fanout::Fanout fanout;
  std::shared_ptr<std::atomic<bool>> alive;
  async::WatchReceiver<bool> close;
  std::weak_ptr<CloseSender> close_sender;
  std::shared_ptr<MessageStream> stream;
  async::OneshotReceiver<std::string> writer_ended;
  LinkOptions options;
};

namespace {

// Why the reader stopped taking messages, set by the watchers on the
// stream's executor and read in this order of precedence.
struct ReaderState {
  explicit ReaderState(asio::any_io_executor ex) : timer(std::move(ex)) {}
  bool closed_by_hub = false;
  std::optional<std::string> writer_reason;
  bool idle = false;
  bool done = false;
  Clock::time_point last = Clock::now();
  asio::steady_timer timer;
};

asio::awaitable<void> watch_close_for_reader(async::WatchReceiver<bool> close, std::shared_ptr<ReaderState> st,
                                             std::shared_ptr<MessageStream> stream) {
  co_await close.changed();
  if (st->done) co_return;
  st->closed_by_hub = true;
  stream->close();
}

asio::awaitable<void> watch_writer(async::OneshotReceiver<std::string> ended, std::shared_ptr<ReaderState> st,
                                   std::shared_ptr<MessageStream> stream) {
  auto reason = co_await ended.receive();
  if (st->done) co_return;
  st->writer_reason = reason ? std::move(*reason) : std::string("writer gone");
  stream->close();
}

asio::awaitable<void> watch_idle(std::shared_ptr<ReaderState> st, std::shared_ptr<MessageStream> stream,
                                 Clock::duration limit) {
  for (;;) {
    st->timer.expires_at(st->last + limit);
    auto [ec] = co_await st->timer.async_wait(kTuple);
    if (st->done) co_return;
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (Clock::now() - st->last >= limit) {
      st->idle = true;
      stream->close();
      co_return;
    }
  }
}

// Ends the link when the reader ends, however it ends (an exception and the
// task's destruction included).
struct ReaderTeardown {
  std::string runner_id;
  fanout::Fanout fanout;
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t generation = 0;
  std::optional<control::ControlBus> bus;
  std::weak_ptr<CloseSender> close_sender;

  ~ReaderTeardown() {
    alive->store(false, std::memory_order_release);
    const bool closed = fanout.close_runner(runner_id, generation);
    if (closed && bus) bus->send(control::RunnerRemoved{runner_id});
    // The writer of a dead link ends too, releasing the connection.
    if (auto sender = close_sender.lock()) sender->send(true);
    logging::event(logging::Level::info, kTarget, "upstream connection closed", {{"runner", runner_id}});
  }
};

asio::awaitable<void> reader_task(std::unique_ptr<DeferredReader::Parts> p, std::uint64_t generation) {
  const auto ex = p->stream->executor();
  ReaderTeardown teardown{p->runner_id, p->fanout, p->alive, generation, p->options.bus, p->close_sender};
  auto st = std::make_shared<ReaderState>(ex);
  auto stream = p->stream;
  stream->on_control = [st] { st->last = Clock::now(); };
  asio::co_spawn(ex, watch_close_for_reader(std::move(p->close), st, stream), asio::detached);
  asio::co_spawn(ex, watch_writer(std::move(p->writer_ended), st, stream), asio::detached);
  if (p->options.idle) asio::co_spawn(ex, watch_idle(st, stream, *p->options.idle), asio::detached);

  struct Quiet {
    std::shared_ptr<ReaderState> st;
    std::shared_ptr<MessageStream> stream;
    ~Quiet() {
      st->done = true;
      st->timer.cancel();
      stream->on_control = nullptr;
    }
  } quiet{st, stream};

  // The close signal comes first, even when the writer's end was noticed
  // before it: a writer ended by the close signal reports the close.
  const auto close_given = [&] {
    if (st->closed_by_hub) return true;
    auto sender = p->close_sender.lock();
    return !sender || sender->get();
  };
  const auto& codec = p->options.codec;
  for (;;) {
    Message m = co_await stream->read();
    if (close_given() || st->writer_reason || st->idle) break;
    st->last = Clock::now();
    if (m.kind == Message::Kind::End) break;
    if (m.kind != Message::Kind::Binary) continue;
    if (!codec) {
      p->fanout.dispatch(p->runner_id, m.bytes);
      continue;
    }
    auto guard = codec->mutex.try_lock();
    if (!guard) guard = co_await codec->mutex.lock();
    auto opened = codec->codec.open(m.bytes);
    if (!opened) {
      guard.unlock();
      logging::event(logging::Level::warn, kTarget, "upstream noise open failed — dropping the connection",
                     {{"runner", p->runner_id}, {"error", error_text(opened.error())}});
      break;
    }
    p->fanout.dispatch(p->runner_id, *opened);
  }

  if (close_given()) {
    logging::event(logging::Level::info, kTarget, "upstream closed by the hub", {{"runner", p->runner_id}});
  } else if (st->writer_reason) {
    logging::event(logging::Level::info, kTarget, "upstream writer ended — closing the connection so clients learn",
                   {{"runner", p->runner_id}, {"reason", *st->writer_reason}});
  } else if (st->idle) {
    logging::event(logging::Level::info, kTarget, "upstream idle > IDLE_TIMEOUT — treating as dead",
                   {{"runner", p->runner_id}});
  }
}

}  // namespace

DeferredReader::DeferredReader() = default;
DeferredReader::DeferredReader(DeferredReader&&) noexcept = default;
DeferredReader& DeferredReader::operator=(DeferredReader&&) noexcept = default;
DeferredReader::~DeferredReader() = default;

void DeferredReader::start(std::uint64_t generation) && {
  if (!parts_) return;
  const auto ex = parts_->stream->executor();
  asio::co_spawn(ex, logging::Watched("hub upstream reader", reader_task(std::move(parts_), generation)),
                 asio::detached);
}

// ---- making a link ----------------------------------------------------------------

struct Maker {
  static std::pair<UpstreamConn, DeferredReader> make(std::shared_ptr<MessageStream> stream, std::string runner_id,
                                                      RunnerTexts texts, fanout::Fanout fanout,
                                                      LinkOptions options) {
    // The writer, woken by a client's frame, goes on on the client's thread
    // once its step is done, not on another thread woken for it.
    auto [frames_tx, frames_rx] = async::make_queue<Frame>(kFrameSlots, async::Wake::defer);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto [close_tx, close_rx] = async::make_watch<bool>(false);
    auto [ended_tx, ended_rx] = async::make_oneshot<std::string>();
    auto close_sender = std::make_shared<CloseSender>(std::move(close_tx));

    const auto ex = stream->executor();
    auto writer = std::make_shared<WriterState>(WriterState{stream, std::move(frames_rx), false});
    asio::co_spawn(ex, watch_close_for_writer(close_rx, writer), asio::detached);
    asio::co_spawn(ex, logging::Watched("hub upstream writer", writer_task(writer, options.codec, std::move(ended_tx))),
                   asio::detached);

    UpstreamConn conn;
    conn.id_ = runner_id;
    conn.texts_ = std::move(texts);
    conn.frames_ = std::move(frames_tx);
    conn.alive_ = alive;
    conn.close_ = close_sender;

    DeferredReader reader;
    reader.parts_ = std::make_unique<DeferredReader::Parts>(DeferredReader::Parts{
        std::move(runner_id), std::move(fanout), std::move(alive), std::move(close_rx), close_sender,
        std::move(stream), std::move(ended_rx), std::move(options)});
    return {std::move(conn), std::move(reader)};
  }
};

std::pair<UpstreamConn, DeferredReader> run_tasks_deferred(std::shared_ptr<MessageStream> stream,
                                                           std::string runner_id, RunnerTexts texts,
                                                           fanout::Fanout fanout, LinkOptions options) {
  return Maker::make(std::move(stream), std::move(runner_id), std::move(texts), std::move(fanout),
                     std::move(options));
}

}  // namespace ombrel_hub_engine::upstream::conn
