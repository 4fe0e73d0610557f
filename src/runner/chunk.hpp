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
  explicit Chunk(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Chunk(const char* data, std::size_t size) : Chunk(std::string(data, size)) {}

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  const char* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Whether two chunks share their bytes.
  bool same_bytes(const Chunk& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace ombrel_runner
