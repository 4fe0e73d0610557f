// The runner's link cipher over the transport's Noise codec: the same
// cipher the hub's links use, behind the connection's codec interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runner/ws/link.hpp"
#include "transport/noise/codec.hpp"

namespace ombrel_runner::ws::conn {

class TransportNoiseCodec final : public NoiseCodec {
 public:
  explicit TransportNoiseCodec(ombrel_transport::noise::NoiseCodec codec) : codec_(std::move(codec)) {}

  // A failure's text is the transport's context and cause ("noise open:
  // authentication failed"); an oversized frame gives seal_ceiling_message.
  std::expected<std::string, std::string> open(std::string_view sealed) override;
  std::expected<std::string, std::string> seal(std::string_view frame) override;

 private:
  ombrel_transport::noise::NoiseCodec codec_;
};

}  // namespace ombrel_runner::ws::conn
