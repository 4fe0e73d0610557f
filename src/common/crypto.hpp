// Hashing, key derivation and random bytes over OpenSSL 3's EVP interface:
// SHA-256 and SHA-1 (FIPS 180-4; SHA-1 only for content names, never for
// anything that must resist a forger), HKDF with SHA-256 (RFC 5869), the system's CSPRNG,
// and lower-case hex. No algorithm is implemented here; OpenSSL does the work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_config_common {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);
// The digest as 40 lower-case hex digits.
std::string sha1_hex(std::span<const std::uint8_t> data);

// HKDF-SHA256 extract-and-expand. out_len may be at most 255 * 32 = 8160;
// larger requests return an empty vector.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t out_len);

// n bytes from the system's cryptographic random source. Aborts the process
// if the source fails: no caller can carry on safely without randomness.
std::vector<std::uint8_t> random_bytes(std::size_t n);
void random_fill(std::span<std::uint8_t> out);

// Lower-case hex of the bytes, and its inverse (either case; nullopt on an
// odd length or a non-hex character).
std::string hex_encode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace ombrel_config_common
