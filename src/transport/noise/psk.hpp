// The pre-shared key of one leg, derived from a shared secret so that a
// secret issued for one runner id, or for one purpose, opens no other leg.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "transport/noise/handshaker.hpp"

namespace ombrel_transport::noise {

// HKDF-SHA-256 with salt kPskSalt over `secret`, expanded with the info
// "<protocol tag>|<label>|<id>|<version tag>" to 32 bytes. The labels are
// kRunnerLegLabel (connect and verify, the runner's dial-in secret) and
// kEnrolLabel (enrolment, the outlet's enrolment key); `id` is the runner id
// of the upgrade request.
Psk derive_psk(std::span<const std::uint8_t> secret, std::string_view label, std::string_view id);
// The same with the secret's text as stored.
Psk derive_psk(std::string_view secret, std::string_view label, std::string_view id);

}  // namespace ombrel_transport::noise
