// The transport cipher of an encrypted link, after a finished Noise
// handshake in which this side was the responder: one value holds both
// directions (sending with the second cipher of the split, receiving with
// the first), each a ChaCha20-Poly1305 key with a 64-bit counter from 0.
//
// Differences from a general Noise transport: frames carry no nonce and must
// be opened in the order sealed, exactly once; there is no rekeying; the
// counter value 2^64 - 1 is never used; associated data is always empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "transport/error.hpp"

namespace ombrel_transport::noise {

// Noise's largest message, the tag on every sealed frame, and the largest
// plaintext that seals into one message. Every frame of the system stays at
// or under FRAME_MAX, so links never split or join frames.
inline constexpr std::size_t kNoiseMessageMax = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t FRAME_MAX = kNoiseMessageMax - kTagLen;

using Bytes = std::vector<std::uint8_t>;

struct TestSeam;

class NoiseCodec {
 public:
  NoiseCodec(NoiseCodec&&) noexcept;
  NoiseCodec& operator=(NoiseCodec&&) noexcept;
  ~NoiseCodec();

  // The sealed frame: ciphertext then tag, plaintext + 16 bytes. Over
  // FRAME_MAX fails with "noise: frame N B exceeds the 65519 B ceiling
  // (caller must chunk before sealing)"; any other failure with "noise seal".
  // A failure leaves the counter where it was.
  std::expected<Bytes, Error> seal(std::span<const std::uint8_t> plaintext);
  std::expected<Bytes, Error> seal(std::string_view plaintext) {
    return seal(std::span{reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
  }

  // The plaintext of the next frame. A frame of 0, under 16 or over 65,535
  // bytes, a wrong tag, or a frame out of order or replayed fails with
  // "noise open" and leaves the counter where it was, so the expected frame
  // still opens.
  std::expected<Bytes, Error> open(std::span<const std::uint8_t> frame);
  std::expected<Bytes, Error> open(std::string_view frame) {
    return open(std::span{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  }

  // How many frames each direction has sealed or opened.
  std::uint64_t sending_counter() const noexcept;
  std::uint64_t receiving_counter() const noexcept;

 private:
  friend class Handshaker;
  friend struct TestSeam;
  struct State;
  explicit NoiseCodec(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel_transport::noise
