// The responder side of the Noise handshakes the hub runs (Noise Protocol
// Framework, revision 34), over X25519, ChaCha20-Poly1305 and BLAKE2s:
//
//   NKpsk0  <- s  ...  -> psk, e, es   <- e, ee          connect and verify legs
//   NX                 -> e            <- e, ee, s, es   pairing without a key
//   NXpsk0             -> psk, e       <- e, ee, s, es   key enrolment
//
// Differences from a general Noise library: responder only, exactly one
// message each way (read, then write), no initiator, no fallback, no
// rekeying. The caller moves the messages over its own transport, one Noise
// message per WebSocket message; nothing here does I/O or logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/error.hpp"
#include "transport/noise/codec.hpp"

namespace ombrel_transport::noise {

using Psk = std::array<std::uint8_t, 32>;

class Handshaker {
 public:
  // NKpsk0 with the hub's static private key (32 bytes), the pre-shared key
  // at position 0 and the prologue. Fails with "noise build_responder".
  static std::expected<Handshaker, Error> responder(const Psk& psk,
                                                    std::span<const std::uint8_t> static_private,
                                                    std::span<const std::uint8_t> prologue);
  // NXpsk0 when a pre-shared key is given, else NX. Fails with
  // "noise pairing build_responder".
  static std::expected<Handshaker, Error> pair_responder(const std::optional<Psk>& psk,
                                                         std::span<const std::uint8_t> static_private,
                                                         std::span<const std::uint8_t> prologue);

  Handshaker(Handshaker&&) noexcept;
  Handshaker& operator=(Handshaker&&) noexcept;
  ~Handshaker();

  // The initiator's first message in, its payload out. A malformed message,
  // a failed authentication (another pre-shared key or prologue) or a call
  // out of order fails with "noise handshake read".
  std::expected<Bytes, Error> read_message(std::span<const std::uint8_t> message);
  // The reply carrying `payload`. Fails with "noise handshake write".
  std::expected<Bytes, Error> write_message(std::span<const std::uint8_t> payload);
  // The current handshake hash (32 bytes). After the reply it binds the
  // whole handshake and both peers hold the same value.
  Bytes handshake_hash() const;
  // The transport cipher; fails with "noise into_transport_mode (handshake
  // not finished?)" unless both messages went through.
  std::expected<NoiseCodec, Error> into_codec() &&;

 private:
  friend struct TestSeam;
  struct State;
  explicit Handshaker(std::unique_ptr<State> state) noexcept;
  // Tests only: the ephemeral key the reply will use instead of a fresh one.
  bool fix_ephemeral(std::span<const std::uint8_t> priv);
  std::unique_ptr<State> state_;
};

}  // namespace ombrel_transport::noise
