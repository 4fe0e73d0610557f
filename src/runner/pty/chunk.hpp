// A shared, immutable run of bytes: one read of a session's output, one
// published piece, one ring entry. Copies share the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel_runner {

class Chunk {
 public:
  Chunk() = default;
  explicit Chunk(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))), length_(bytes_->size()) {}
  Chunk(const char* data, std::size_t size) : Chunk(std::string(data, size)) {}

  std::string_view view() const {
    return bytes_ ? std::string_view(*bytes_).substr(offset_, length_) : std::string_view();
  }
  const char* data() const { return view().data(); }
  std::size_t size() const { return bytes_ ? length_ : 0; }
  // The bytes from `offset` on, sharing this chunk's buffer.
  Chunk tail(std::size_t offset) const {
    Chunk c = *this;
    offset = offset > length_ ? length_ : offset;
    c.offset_ += offset;
    c.length_ -= offset;
    return c;
  }
  bool empty() const { return size() == 0; }
  // Whether two chunks share their bytes.
  bool same_bytes(const Chunk& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

}  // namespace ombrel_runner
