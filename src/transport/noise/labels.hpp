// The fixed ASCII labels of the Noise layer. Every hub, runner and client
// uses these exact bytes: a change here is a change of the wire protocol,
// and the pre-shared keys and connect handshakes of older peers stop
// matching.
#pragma once

#include <string_view>

namespace ombrel_transport::noise {

// HKDF salt of derive_psk: names the product's Noise pre-shared key and its version.
inline constexpr std::string_view kPskSalt = "ombrel-noise-psk-v1";
// The protocol and version tags around a label and an id in derive_psk's info.
inline constexpr std::string_view kProtocolTag = "ombrel-protocol";
inline constexpr std::string_view kVersionTag = "v1";
// derive_psk labels: the connect and verify legs of a runner, and key enrolment.
inline constexpr std::string_view kRunnerLegLabel = "runner<->hub";
inline constexpr std::string_view kEnrolLabel = "enrl";
// The prologue of the connect and verify legs: protocol, link and version.
inline constexpr std::string_view kConnectPrologue = "ombrel-protocol|runner<->hub|v1";

static_assert(kPskSalt.size() == 19);
static_assert(kProtocolTag.size() == 15);
static_assert(kVersionTag.size() == 2);
static_assert(kRunnerLegLabel.size() == 12);
static_assert(kEnrolLabel.size() == 4);
static_assert(kConnectPrologue.size() == 31);

// The Noise protocol names the hub answers to.
inline constexpr std::string_view kNKpsk0 = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNX = "Noise_NX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNXpsk0 = "Noise_NXpsk0_25519_ChaChaPoly_BLAKE2s";

}  // namespace ombrel_transport::noise
