// Checking an update package's minisign signature: Ed25519 over the
// BLAKE2b-512 digest of the whole file (the pre-hashed "ED" form; the legacy
// form that signs the raw bytes is refused), the key id equal to the
// trusted key's, and the global signature over the signature and the
// trusted comment. The file is read in pieces, never held whole.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel_client_core::update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::size_t kMaxSignatureText = 64 * 1024;

// The text of a public-key file (an untrusted comment, then the key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The base64 of such a file, as the build embeds it.
std::expected<PublicKey, std::string> parse_embedded_key(std::string_view base64_text);
// The text of a `.minisig` file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The key id as minisign prints it (upper-case hex, most significant first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Verifies the file at `path` against `signature_text` with `key`.
std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature_text,
                                             const std::filesystem::path& path);

}  // namespace ombrel_client_core::update::minisign
