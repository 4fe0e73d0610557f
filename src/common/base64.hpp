// Base64 with the standard alphabet of RFC 4648 section 4.
//
// Two decoders. `base64_decode` is lenient where the RFC lets a decoder
// choose: input need not be padded (padding, when present, must be correct
// and only at the end), and unused low bits of the last character are
// ignored. `base64_decode_strict` takes only the canonical form: padding
// present and correct, unused bits zero. Neither accepts whitespace, line
// breaks or the URL-safe letters "-" and "_". Output is always padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ombrel_config_common {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// nullopt on a character outside the alphabet, misplaced padding, or a
// length no encoding can have (one character left over after groups of four).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

namespace detail {
// Large blocks straight from the kernel, asked to be backed by huge pages:
// a 64 MiB picture then costs a few dozen page faults instead of 16,384,
// which on a virtual machine cost more than the decoding itself.
void* allocate_large(std::size_t bytes);
void free_large(void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
}  // namespace detail

// An allocator for decoded bytes: elements are left uninitialized when the
// vector grows (the decoder writes every byte, and zeroing first costs as
// much as decoding), and large blocks come from detail::allocate_large.
template <class T>
struct DecodeAllocator {
  using value_type = T;
  DecodeAllocator() = default;
  template <class U>
  DecodeAllocator(const DecodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) >= detail::kLargeBlock) return static_cast<T*>(detail::allocate_large(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= detail::kLargeBlock) return detail::free_large(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const DecodeAllocator<U>&) const noexcept {
    return true;
  }
};
using DecodedBytes = std::vector<std::uint8_t, DecodeAllocator<std::uint8_t>>;

// The canonical form only. The error's message says what is wrong and where,
// in a lower-case phrase such as "invalid character '-' at offset 3",
// "missing padding", "non-zero unused bits at offset 6".
std::expected<DecodedBytes, Error> base64_decode_strict(std::string_view text);

}  // namespace ombrel_config_common
