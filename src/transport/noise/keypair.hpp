// The hub's static Curve25519 key pair: made once, kept in the hub's key
// file, and pinned by every runner as the hub's identity.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "transport/error.hpp"

namespace ombrel_transport::noise {

struct StaticKeypair {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> public_key{};  // X25519 base-point multiple of private_key
};

// A fresh key pair from the system's secure random source. Fails with
// "noise keypair generation".
std::expected<StaticKeypair, Error> generate_static_keypair();

}  // namespace ombrel_transport::noise
