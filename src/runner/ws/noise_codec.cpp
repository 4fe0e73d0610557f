/*
 * Adapts the transport's Noise codec to the connection's codec interface, turning byte buffers
 * into strings and transport errors into text.
 */
#include "runner/ws/noise_codec.hpp"

#include "proto/limits.hpp"

namespace ombrel_runner::ws::conn {

namespace {

std::string text_of(const ombrel_transport::Error& error) {
  // Without a cause the message stands alone, with no colon after it.
  if (!error.cause) return error.message;
  return error.message + ": " + error.cause.message();
}

std::string as_string(const ombrel_transport::noise::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::expected<std::string, std::string> TransportNoiseCodec::open(std::string_view sealed) {
  auto opened = codec_.open(sealed);
  if (!opened) return std::unexpected(text_of(opened.error()));
  return as_string(*opened);
}

std::expected<std::string, std::string> TransportNoiseCodec::seal(std::string_view frame) {
  // Checked before the cipher runs, so an oversized frame never reaches it; exactly FRAME_MAX
  // bytes still pass.
  if (frame.size() > ombrel_proto::FRAME_MAX) return std::unexpected(ombrel_proto::seal_ceiling_message(frame.size()));
  auto sealed = codec_.seal(frame);
  if (!sealed) return std::unexpected(text_of(sealed.error()));
  return as_string(*sealed);
}

}  // namespace ombrel_runner::ws::conn
