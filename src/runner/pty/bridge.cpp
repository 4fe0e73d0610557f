#include "runner/pty/bridge.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace ombrel_runner::pty {

namespace asio = boost::asio;
using boost::system::error_code;

// --- exit watch -------------------------------------------------------------

std::optional<ExitStatus> ExitWatch::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool ExitWatch::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ExitWatch::set(ExitStatus status) {
  {
    std::lock_guard lock(mutex_);
    value_ = status;
  }
  bell_->ring();
}

void ExitWatch::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bell_->ring();
}

asio::awaitable<std::optional<ExitStatus>> ExitWatch::wait() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) co_return value_;
    }
    co_await bell_->wait();
  }
}

// --- output queue -----------------------------------------------------------

namespace detail {

bool OutputQueue::put(Chunk chunk) {
  if (receiver_gone.load(std::memory_order_acquire)) return false;
  if (!chan.try_send(error_code{}, chunk)) {
    if (!chan.is_open()) return false;
    try {
      chan.async_send(error_code{}, std::move(chunk), asio::use_future).get();
    } catch (const std::exception&) {
      return false;  // closed or cancelled: the receiver is gone
    }
  }
  bell->ring();
  return true;
}

void OutputQueue::writer_end() {
  writer_done.store(true, std::memory_order_release);
  bell->ring();
}

}  // namespace detail

PtyOutput& PtyOutput::operator=(PtyOutput&& other) noexcept {
  if (this != &other) {
    this->~PtyOutput();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

PtyOutput::~PtyOutput() {
  if (!queue_) return;
  // Taking what is queued completes a put that waits for room; then every
  // later put fails and the reader ends.
  queue_->receiver_gone.store(true, std::memory_order_release);
  while (queue_->chan.try_receive([](error_code, Chunk) {})) {
  }
  queue_->chan.close();
  queue_.reset();
}

PtyOutput::Ready PtyOutput::poll(Chunk& out) {
  if (!queue_) return Ready::Closed;
  // Read the reader's end mark before looking: when it was already set, an
  // empty queue stays empty.
  const bool done = queue_->writer_done.load(std::memory_order_acquire);
  bool got = queue_->chan.try_receive([&](error_code, Chunk c) { out = std::move(c); });
  if (got) return Ready::Chunk;
  return done ? Ready::Closed : Ready::Empty;
}

std::optional<Chunk> PtyOutput::take_ready() {
  Chunk c;
  if (poll(c) == Ready::Chunk) return c;
  return std::nullopt;
}

asio::awaitable<std::optional<Chunk>> PtyOutput::receive() {
  while (true) {
    Chunk c;
    switch (poll(c)) {
      case Ready::Chunk:
        co_return c;
      case Ready::Closed:
        co_return std::nullopt;
      case Ready::Empty:
        break;
    }
    co_await queue_->bell->wait();
  }
}

// --- control queue ----------------------------------------------------------

namespace detail {

std::optional<PtyControl> ControlQueue::take() {
  while (true) {
    const bool gone = senders_gone.load(std::memory_order_acquire);
    std::optional<PtyControl> got;
    if (chan.try_receive([&](error_code, PtyControl m) { got = std::move(m); })) {
      if (std::holds_alternative<SendersGone>(*got)) continue;
      return got;
    }
    if (gone) return std::nullopt;
    try {
      PtyControl m = chan.async_receive(asio::use_future).get();
      if (std::holds_alternative<SendersGone>(m)) continue;
      return m;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

void ControlQueue::receiver_end() {
  receiver_gone.store(true, std::memory_order_release);
  // Take what is queued (a sender waiting for room gets its slot and
  // completes), then refuse every later send.
  while (chan.try_receive([](error_code, PtyControl) {})) {
  }
  chan.close();
}

SenderToken::~SenderToken() {
  queue->senders_gone.store(true, std::memory_order_release);
  // Wakes a control thread that waits on an empty queue. When the queue is
  // full the thread is busy and sees the mark once it has drained it.
  queue->chan.try_send(error_code{}, PtyControl{SendersGone{}});
}

}  // namespace detail

asio::awaitable<bool> ControlSender::send(PtyControl message) {
  if (!queue_ || queue_->receiver_gone.load(std::memory_order_acquire)) co_return false;
  if (queue_->chan.try_send(error_code{}, std::move(message))) co_return true;
  if (!queue_->chan.is_open()) co_return false;
  auto [ec] = co_await queue_->chan.async_send(error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool ControlSender::send_blocking(PtyControl message) {
  if (!queue_ || queue_->receiver_gone.load(std::memory_order_acquire)) return false;
  if (queue_->chan.try_send(error_code{}, std::move(message))) return true;
  if (!queue_->chan.is_open()) return false;
  try {
    queue_->chan.async_send(error_code{}, std::move(message), asio::use_future).get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// --- killer -----------------------------------------------------------------

void PortableKiller::kill() {
  if (!pid_ || *pid_ == 0) return;
  std::lock_guard lock(life_->mutex);
  if (life_->dead) return;
  ::kill(static_cast<pid_t>(*pid_), SIGHUP);
}

bool PortableKiller::terminate() {
  if (!pid_ || *pid_ < 2) return false;
  std::lock_guard lock(life_->mutex);
  if (life_->dead) return false;
  return ::killpg(static_cast<pid_t>(*pid_), SIGTERM) == 0;
}

void PortableKiller::kill_outright() {
  if (!pid_ || *pid_ < 2) return;
  std::lock_guard lock(life_->mutex);
  if (life_->dead) return;
  ::killpg(static_cast<pid_t>(*pid_), SIGKILL);
}

}  // namespace ombrel_runner::pty
