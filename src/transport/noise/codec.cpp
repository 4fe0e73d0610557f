/*
 * Seals and opens the frames of an encrypted link, with one cipher and one counter per direction.
 * The counter supplies the nonce and is not sent, so both ends must handle the same frames in the
 * same order. Each call checks size, then key, then counter, and moves the counter only after the
 * cipher succeeded.
 */
#include "transport/noise/codec.hpp"

#include <fmt/format.h>

#include <limits>

#include "transport/noise/codec_state.hpp"

namespace ombrel_transport::noise {
namespace {

constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The special members are defined here because State is an incomplete type in the header.
NoiseCodec::NoiseCodec(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
NoiseCodec::NoiseCodec(NoiseCodec&&) noexcept = default;
NoiseCodec& NoiseCodec::operator=(NoiseCodec&&) noexcept = default;
NoiseCodec::~NoiseCodec() = default;

// A moved-from codec has no state and reports 0.
std::uint64_t NoiseCodec::sending_counter() const noexcept { return state_ ? state_->send_n : 0; }
std::uint64_t NoiseCodec::receiving_counter() const noexcept { return state_ ? state_->recv_n : 0; }

std::expected<Bytes, Error> NoiseCodec::seal(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > FRAME_MAX) {
    return std::unexpected(Error{
        fmt::format("noise: frame {} B exceeds the {} B ceiling (caller must chunk before sealing)",
                    plaintext.size(), FRAME_MAX),
        make_error_code(Cause::frame_too_large)});
  }
  if (!state_ || !state_->send) return std::unexpected(fail("noise seal", Cause::missing_key));
  if (state_->send_n == kCounterLimit)
    return std::unexpected(fail("noise seal", Cause::nonce_exhausted));
  // The largest plaintext, 65,519 bytes, gives exactly 65,535 with its tag.
  Bytes out(plaintext.size() + kTagLen);
  if (!state_->send->seal(detail::nonce_bytes(state_->send_n), {}, plaintext, out.data()))
    return std::unexpected(fail("noise seal", Cause::crypto_library));
  // Skipping this step would seal the next frame under a nonce already used with this key.
  ++state_->send_n;
  return out;
}

std::expected<Bytes, Error> NoiseCodec::open(std::span<const std::uint8_t> frame) {
  if (frame.size() < kTagLen || frame.size() > kNoiseMessageMax) {
    return std::unexpected(fail(
        "noise open", frame.size() < kTagLen ? Cause::message_too_short : Cause::message_too_long));
  }
  if (!state_ || !state_->recv) return std::unexpected(fail("noise open", Cause::missing_key));
  if (state_->recv_n == kCounterLimit)
    return std::unexpected(fail("noise open", Cause::nonce_exhausted));
  // A frame of exactly 16 bytes is only a tag and opens to an empty plaintext.
  Bytes out(frame.size() - kTagLen);
  if (!state_->recv->open(detail::nonce_bytes(state_->recv_n), {}, frame, out.data()))
    return std::unexpected(fail("noise open", Cause::authentication));
  // A forged or misplaced frame returns before this, so it cannot push the two ends out of step.
  ++state_->recv_n;
  return out;
}

}  // namespace ombrel_transport::noise
