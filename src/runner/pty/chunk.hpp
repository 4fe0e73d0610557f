// A shared, immutable run of bytes: one read of a session's output, one
// published piece, one ring entry. Copies share the bytes.
//
// A chunk may be made with unused room in front of its bytes (the pty reader
// leaves room for a frame's header there). The first piece that starts right
// after that room and asks for it may write a header into it once, so the
// frame is built where the bytes were read instead of being copied; every
// other piece (or a second claim) gets nothing and copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel_runner {

class Chunk {
 public:
  Chunk() = default;
  explicit Chunk(std::string bytes) : buffer_(std::make_shared<Buffer>(std::move(bytes), 0)) {
    length_ = buffer_->bytes.size();
  }
  Chunk(const char* data, std::size_t size) : Chunk(std::string(data, size)) {}
  // `bytes` whose first `room` bytes are unused room for a header.
  static Chunk with_room(std::string bytes, std::size_t room) {
    Chunk c;
    room = room > bytes.size() ? bytes.size() : room;
    c.buffer_ = std::make_shared<Buffer>(std::move(bytes), room);
    c.offset_ = room;
    c.length_ = c.buffer_->bytes.size() - room;
    return c;
  }

  std::string_view view() const {
    return buffer_ ? std::string_view(buffer_->bytes).substr(offset_, length_) : std::string_view();
  }
  const char* data() const { return view().data(); }
  std::size_t size() const { return buffer_ ? length_ : 0; }
  // The bytes from `offset` on, sharing this chunk's buffer.
  Chunk tail(std::size_t offset) const {
    Chunk c = *this;
    offset = offset > length_ ? length_ : offset;
    c.offset_ += offset;
    c.length_ -= offset;
    return c;
  }
  // The first `n` bytes, sharing this chunk's buffer.
  Chunk head(std::size_t n) const {
    Chunk c = *this;
    c.length_ = n > length_ ? length_ : n;
    return c;
  }
  bool empty() const { return size() == 0; }
  // Whether two chunks share their bytes.
  bool same_bytes(const Chunk& other) const { return buffer_ == other.buffer_; }

  // When this chunk starts right after its buffer's room, the room holds at
  // least `n` bytes and nobody claimed it yet: the `n` bytes just before
  // this chunk's own, to be written once by the caller (before the chunk
  // returned by `with_front` is shared). Null otherwise.
  char* claim_front(std::size_t n) {
    if (!buffer_ || n == 0 || offset_ != buffer_->room || buffer_->room < n) return nullptr;
    if (buffer_->claimed.exchange(true, std::memory_order_acq_rel)) return nullptr;
    return buffer_->bytes.data() + offset_ - n;
  }
  // This chunk with the `n` bytes before it (after a claim_front of `n`).
  Chunk with_front(std::size_t n) const {
    Chunk c = *this;
    c.offset_ -= n;
    c.length_ += n;
    return c;
  }

 private:
  struct Buffer {
    Buffer(std::string b, std::size_t r) : bytes(std::move(b)), room(r) {}
    // Never changed once shared, but for the room in front, written at most
    // once by its claimer.
    std::string bytes;
    std::size_t room = 0;
    std::atomic<bool> claimed{false};
  };
  std::shared_ptr<Buffer> buffer_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

}  // namespace ombrel_runner
