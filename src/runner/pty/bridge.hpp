// The pseudo-terminal bridge: the channels between a session task and the
// three plain threads of its pseudo-terminal.
//
//   reader thread  ──chunks (256)──▶  PtyOutput      (session task)
//   session task   ──PtyControl (256)──▶ control thread (writes, resizes, signals)
//   reaper thread  ──(code, success)──▶ ExitWatch     (session task)
//   session task   ──signals──▶ the child's process group, directly
//
// The threads block on these queues; the session task never does: it
// takes what is ready and waits on the session's doorbell, which every
// producer rings after putting an item in. Sends on the control queue never
// wait either (it has no fixed size), so a program that stops reading its
// input (the control thread blocked in a write) never stops the session
// task. The
// session bounds what it puts there (input beyond its budget is dropped),
// and the signals (terminate, kill) take their own road, never behind
// pending input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runner/pty/chunk.hpp"
#include "runner/pty/doorbell.hpp"

namespace ombrel_runner::pty {

inline constexpr std::size_t kQueueSlots = 256;
// The most one output chunk holds (what fits one Stdout frame), and the room
// left in front of it for the frame's header.
inline constexpr std::size_t kChunkMax = 65494;
inline constexpr std::size_t kChunkRoom = 25;

// The control messages, carried out by the control thread in order.
struct Write {
  std::string bytes;
};
struct Resize {
  std::uint16_t cols = 0, rows = 0;
};
struct Terminate {
  // Told whether the terminate signal was sent; may be empty.
  std::function<void(bool)> reply;
};
struct Kill {};
struct KillOutright {};
struct Release {};
struct Exited {};
using PtyControl = std::variant<Write, Resize, Terminate, Kill, KillOutright, Release, Exited>;

struct ExitStatus {
  std::uint32_t code = 0;
  bool success = false;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Holds nothing while the child runs, then its exit; written once by the
// reaper. Closed without a value when the reaper ended without one.
class ExitWatch {
 public:
  explicit ExitWatch(std::shared_ptr<Doorbell> bell) : bell_(std::move(bell)) {}
  std::optional<ExitStatus> get() const;
  // The reaper has let go: no value will come any more.
  bool closed() const;
  // Until there is a value or the watch closed: the value, or none.
  boost::asio::awaitable<std::optional<ExitStatus>> wait();

  void set(ExitStatus status);
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<ExitStatus> value_;
  bool closed_ = false;
  std::shared_ptr<Doorbell> bell_;
};

namespace detail {

using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

struct OutputQueue {
  OutputQueue(boost::asio::any_io_executor ex, std::shared_ptr<Doorbell> b) : chan(ex, kQueueSlots), bell(std::move(b)) {}
  ChunkChannel chan;
  std::shared_ptr<Doorbell> bell;
  std::atomic<bool> writer_done{false};    // the reader thread ended
  std::atomic<bool> receiver_gone{false};  // the session task let go
  // Blocking put from the reader thread; false when the receiver is gone.
  bool put(Chunk chunk);
  void writer_end();
};

// The control thread's queue: never full (the session bounds the input it
// puts in), in order. The control thread sleeps on a condition variable, so
// a message wakes it directly from the sending thread.
struct ControlQueue {
  // The executor is not needed: the control thread waits by itself.
  explicit ControlQueue(boost::asio::any_io_executor) {}
  ControlQueue() = default;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<PtyControl> items;
  // Bytes of `Write` messages queued and not yet written.
  std::atomic<std::size_t> backlog{0};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> receiver_gone{false};
  // Queues without waiting; false once the control thread ended.
  bool put(PtyControl message);
  // The control thread wrote (or dropped) a `Write` of `bytes`.
  void written(std::size_t bytes) { backlog.fetch_sub(bytes, std::memory_order_acq_rel); }
  // The control thread's receive: blocks; none once every sender is gone and
  // nothing is left.
  std::optional<PtyControl> take();
  // The next message queued, without waiting.
  std::optional<PtyControl> try_take();
  // The control thread ended: later sends fail.
  void receiver_end();
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<ControlQueue> q) : queue(std::move(q)) {}
  ~SenderToken();
  std::shared_ptr<ControlQueue> queue;
};

}  // namespace detail

// The receiving end of the output queue. Dropping it lets the reader end at
// its next chunk.
class PtyOutput {
 public:
  PtyOutput() = default;
  PtyOutput(std::shared_ptr<detail::OutputQueue> q) : queue_(std::move(q)) {}
  PtyOutput(PtyOutput&&) noexcept = default;
  PtyOutput& operator=(PtyOutput&&) noexcept;
  ~PtyOutput();

  enum class Ready { Chunk, Empty, Closed };
  // The next chunk already queued, without waiting.
  std::optional<Chunk> take_ready();
  // take_ready that also tells an empty queue from a closed one (the reader
  // ended and every chunk was taken).
  Ready poll(Chunk& out);
  // Whether a chunk is queued now.
  bool has_ready() const { return queue_ && queue_->chan.ready(); }
  // The next chunk, waiting on the doorbell; none once the queue is closed
  // and empty.
  boost::asio::awaitable<std::optional<Chunk>> receive();

 private:
  std::shared_ptr<detail::OutputQueue> queue_;
};

// A sending end of the control queue; copies are further sending ends.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<detail::ControlQueue> q)
      : queue_(q), token_(std::make_shared<detail::SenderToken>(q)) {}

  // Queues one message; never waits (what does not fit waits in the
  // queue's overflow). False when the control thread has ended (nothing was
  // queued).
  boost::asio::awaitable<bool> send(PtyControl message);
  // Bytes of input queued and not yet written into the terminal.
  std::size_t backlog() const { return queue_ ? queue_->backlog.load(std::memory_order_acquire) : 0; }
  boost::asio::awaitable<bool> write(std::string bytes) { return send(Write{std::move(bytes)}); }
  boost::asio::awaitable<bool> resize(std::uint16_t cols, std::uint16_t rows) { return send(Resize{cols, rows}); }
  // The same from a plain thread, blocking it.
  bool send_blocking(PtyControl message);
  // Lets go of this sending end.
  void reset() {
    queue_.reset();
    token_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(queue_); }

 private:
  std::shared_ptr<detail::ControlQueue> queue_;
  std::shared_ptr<detail::SenderToken> token_;
};

// Resizes the pseudo-terminal (held by the control thread).
class Resizer {
 public:
  virtual ~Resizer() = default;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

// Signals the child (held by the control thread).
class Killer {
 public:
  virtual ~Killer() = default;
  virtual void kill() = 0;
  virtual bool terminate() = 0;
  virtual void kill_outright() = 0;
  virtual void release() = 0;
};

// What the reaper and the killer share: a signal never reaches a process id
// that was reaped (and so may name another process by now).
struct ChildLife {
  std::mutex mutex;
  bool dead = false;
};

class PortableKiller final : public Killer {
 public:
  PortableKiller(std::optional<std::uint32_t> pid, std::shared_ptr<ChildLife> life)
      : pid_(pid), life_(std::move(life)) {}
  void kill() override;  // SIGHUP to the child itself
  bool terminate() override;  // SIGTERM to its process group; pid >= 2 only
  void kill_outright() override;  // SIGKILL to its process group; pid >= 2 only
  void release() override {}

 private:
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<ChildLife> life_;
};

}  // namespace ombrel_runner::pty
