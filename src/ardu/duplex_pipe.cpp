#include "ardu/duplex_pipe.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

namespace ombrel_ardu_core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

template <class Buffer>
struct Pending {
  std::vector<Buffer> buffers;
  Handler handler;
  PipeEnd::executor_type executor;
};

// A handler ready to run, collected under the lock and handed on after it.
struct Ready {
  Handler handler;
  PipeEnd::executor_type executor;
  error_code ec;
  std::size_t n = 0;
};

void post_all(std::vector<Ready>& ready) {
  // Deferred through the end's executor, run on the handler's own one: the
  // side woken by this one (a read that now has bytes) goes on on this
  // thread once its step is done, with no other thread woken for it; from
  // outside the runtime, the same as a post.
  for (auto& r : ready) asio::defer(r.executor, asio::append(std::move(r.handler), r.ec, r.n));
}

}  // namespace

// The bytes going one way: a ring buffer with the reader and writer that
// wait on it.
struct Lane {
  std::vector<char> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_closed = false;  // the sending end closed: the receiver gets eof once drained
  bool reader_closed = false;  // the receiving end closed: writes fail
  std::optional<Pending<asio::mutable_buffer>> reader;
  std::optional<Pending<asio::const_buffer>> writer;

  std::size_t room() const { return ring.size() - size; }

  std::size_t put(const std::vector<asio::const_buffer>& buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) {
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0 && room() > 0) {
        const std::size_t tail = (head + size) % ring.size();
        const std::size_t chunk = std::min({left, room(), ring.size() - tail});
        std::copy_n(p, chunk, ring.data() + tail);
        p += chunk, left -= chunk, size += chunk, total += chunk;
      }
      if (left > 0) break;
    }
    return total;
  }

  std::size_t take(const std::vector<asio::mutable_buffer>& buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) {
      char* p = static_cast<char*>(b.data());
      std::size_t left = b.size();
      while (left > 0 && size > 0) {
        const std::size_t chunk = std::min({left, size, ring.size() - head});
        std::copy_n(ring.data() + head, chunk, p);
        p += chunk, left -= chunk, size -= chunk, total += chunk;
        head = (head + chunk) % ring.size();
      }
      if (left > 0) break;
    }
    return total;
  }

  // A waiting writer gets the room a read made; a waiting reader the bytes
  // a write brought.
  void settle(std::vector<Ready>& ready) {
    if (writer && room() > 0) {
      const std::size_t n = put(writer->buffers);
      ready.push_back({std::move(writer->handler), writer->executor, {}, n});
      writer.reset();
    }
    if (reader && size > 0) {
      const std::size_t n = take(reader->buffers);
      ready.push_back({std::move(reader->handler), reader->executor, {}, n});
      reader.reset();
    }
  }
};

struct PipeState {
  std::mutex mutex;
  Lane lanes[2];  // lanes[s] carries the bytes end s writes
};

namespace {

std::size_t total_size(const auto& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

}  // namespace

std::pair<PipeEnd, PipeEnd> make_duplex_pipe(PipeEnd::executor_type first, PipeEnd::executor_type second,
                                             std::size_t buffer) {
  auto state = std::make_shared<PipeState>();
  for (auto& lane : state->lanes) lane.ring.resize(std::max<std::size_t>(buffer, 1));
  return {PipeEnd(state, 0, std::move(first)), PipeEnd(state, 1, std::move(second))};
}

PipeEnd::~PipeEnd() {
  if (state_) close();
}

void PipeEnd::start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(state_->mutex);
    Lane& lane = state_->lanes[1 - side_];
    if (lane.reader_closed) {
      ready.push_back({std::move(handler), executor_, asio::error::operation_aborted, 0});
    } else if (total_size(buffers) == 0) {
      ready.push_back({std::move(handler), executor_, {}, 0});
    } else if (lane.size > 0) {
      const std::size_t n = lane.take(buffers);
      ready.push_back({std::move(handler), executor_, {}, n});
      lane.settle(ready);
    } else if (lane.writer_closed) {
      ready.push_back({std::move(handler), executor_, asio::error::eof, 0});
    } else {
      lane.reader = Pending<asio::mutable_buffer>{std::move(buffers), std::move(handler), executor_};
    }
  }
  post_all(ready);
}

void PipeEnd::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(state_->mutex);
    Lane& lane = state_->lanes[side_];
    if (lane.writer_closed) {
      ready.push_back({std::move(handler), executor_, asio::error::operation_aborted, 0});
    } else if (lane.reader_closed) {
      ready.push_back({std::move(handler), executor_, asio::error::broken_pipe, 0});
    } else if (total_size(buffers) == 0) {
      ready.push_back({std::move(handler), executor_, {}, 0});
    } else if (lane.room() > 0) {
      const std::size_t n = lane.put(buffers);
      ready.push_back({std::move(handler), executor_, {}, n});
      lane.settle(ready);
    } else {
      lane.writer = Pending<asio::const_buffer>{std::move(buffers), std::move(handler), executor_};
    }
  }
  post_all(ready);
}

void PipeEnd::close() {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(state_->mutex);
    Lane& out = state_->lanes[side_];
    Lane& in = state_->lanes[1 - side_];
    if (out.writer_closed) return;
    out.writer_closed = true;
    in.reader_closed = true;
    in.size = 0;
    if (out.writer) ready.push_back({std::move(out.writer->handler), out.writer->executor, asio::error::operation_aborted, 0});
    if (in.reader) ready.push_back({std::move(in.reader->handler), in.reader->executor, asio::error::operation_aborted, 0});
    // The peer: a read waiting on an empty lane learns of the end, a write
    // waiting for room learns nobody reads.
    if (out.reader) ready.push_back({std::move(out.reader->handler), out.reader->executor, asio::error::eof, 0});
    if (in.writer) ready.push_back({std::move(in.writer->handler), in.writer->executor, asio::error::broken_pipe, 0});
    out.writer.reset(), in.reader.reset(), out.reader.reset(), in.writer.reset();
  }
  post_all(ready);
}

std::function<void()> PipeEnd::closer() const {
  return [state = state_, side = side_, executor = executor_] { PipeEnd(state, side, executor).close(); };
}

bool PipeEnd::is_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->lanes[side_].writer_closed;
}

void teardown(boost::beast::role_type, PipeEnd& end, error_code& ec) {
  end.close();
  ec = {};
}

void beast_close_socket(PipeEnd& end) { end.close(); }

}  // namespace ombrel_ardu_core
