// The inside of a NoiseCodec, shared by the codec and the handshaker that
// makes it (and reachable from the tests' seam).
#pragma once

#include <cstdint>
#include <optional>

#include "transport/noise/codec.hpp"
#include "transport/noise/primitives.hpp"

namespace ombrel_transport::noise {

struct NoiseCodec::State {
  std::optional<detail::Aead> send;  // second cipher of the split
  std::optional<detail::Aead> recv;  // first cipher of the split
  std::uint64_t send_n = 0;
  std::uint64_t recv_n = 0;
};

}  // namespace ombrel_transport::noise
