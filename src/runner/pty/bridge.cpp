/*
 * Carries output, exit status and control messages between the session task and the terminal's
 * threads, and sends signals to the child. Output goes through a bounded channel that holds up the
 * reader thread when full, while control messages go into a deque without a limit. Producers for
 * the session task change the shared state first and ring the doorbell afterwards, and the waiting
 * side looks at the state again after each wake. Either end of a queue leaves a mark when it goes,
 * which lets the other end stop.
 */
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
  // Rung after the value is stored and the lock released, so a woken task finds the value and a
  // free mutex.
  bell_->ring();
}

void ExitWatch::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bell_->ring();
}

// A ring may be for something else, so the state is checked again each time. The lock's scope ends
// before the co_await, so the mutex is not held while suspended.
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
  // The chunk is not moved here, because the blocking send below still needs it when the channel
  // is full.
  if (!chan.try_send(error_code{}, chunk)) {
    if (!chan.is_open()) return false;
    try {
      // Blocks the calling thread until there is room, so call put only from a plain thread and
      // not from one that runs the executor.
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
  // With the two reads swapped, a last chunk put between them would be lost: the queue looks
  // empty, then the end mark is seen and Closed is returned.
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
    // A missing queue has already come back as Closed, so queue_ is set here.
    co_await queue_->bell->wait();
  }
}

// --- control queue ----------------------------------------------------------

namespace detail {

bool ControlQueue::put(PtyControl message) {
  const std::size_t bytes = std::holds_alternative<Write>(message) ? std::get<Write>(message).bytes.size() : 0;
  {
    std::lock_guard lock(mu);
    // Checked under the lock that receiver_end() also takes, so no message can slip in after its
    // clear.
    if (receiver_gone.load(std::memory_order_acquire)) return false;
    // Counted before the message can be taken; otherwise written() could subtract first and wrap
    // the unsigned count below zero.
    backlog.fetch_add(bytes, std::memory_order_acq_rel);
    items.push_back(std::move(message));
  }
  ready.notify_one();
  return true;
}

std::optional<PtyControl> ControlQueue::take() {
  std::unique_lock lock(mu);
  // The end of the senders does not cut the queue short: what is left is still handed out, and
  // none comes only once it is empty.
  ready.wait(lock, [&] { return !items.empty() || senders_gone.load(std::memory_order_acquire); });
  if (items.empty()) return std::nullopt;
  std::optional<PtyControl> got(std::move(items.front()));
  items.pop_front();
  return got;
}

std::optional<PtyControl> ControlQueue::try_take() {
  std::lock_guard lock(mu);
  if (items.empty()) return std::nullopt;
  std::optional<PtyControl> got(std::move(items.front()));
  items.pop_front();
  return got;
}

void ControlQueue::receiver_end() {
  // Drop what is queued, then refuse every later send.
  std::lock_guard lock(mu);
  receiver_gone.store(true, std::memory_order_release);
  items.clear();
}

SenderToken::~SenderToken() {
  // Wakes a control thread that waits on an empty queue; a busy one sees
  // the mark once it has drained the queue.
  {
    // The mark is atomic, yet it is set under the lock: otherwise it could fall between take()'s
    // check and its sleep, and the wake would be lost.
    std::lock_guard lock(queue->mu);
    queue->senders_gone.store(true, std::memory_order_release);
  }
  queue->ready.notify_all();
}

}  // namespace detail

asio::awaitable<bool> ControlSender::send(PtyControl message) {
  // Finishes without suspending, but the message is queued only when the awaitable is awaited.
  co_return send_blocking(std::move(message));
}

bool ControlSender::send_blocking(PtyControl message) {
  if (!queue_) return false;
  return queue_->put(std::move(message));
}

// --- killer -----------------------------------------------------------------

void PortableKiller::kill() {
  // Process id 0 would send the signal to the runner's own process group.
  if (!pid_ || *pid_ == 0) return;
  std::lock_guard lock(life_->mutex);
  if (life_->dead) return;
  ::kill(static_cast<pid_t>(*pid_), SIGHUP);
}

bool PortableKiller::terminate() {
  // Group 0 means the runner's own group, and group 1 turns into kill(-1), which reaches every
  // process the runner may signal.
  if (!pid_ || *pid_ < 2) return false;
  std::lock_guard lock(life_->mutex);
  // The lock is held from this check through the signal, so dead cannot be set in between by a
  // holder of the same mutex.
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
