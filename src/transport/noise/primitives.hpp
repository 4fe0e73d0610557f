// The cryptographic functions of the Noise suite 25519_ChaChaPoly_BLAKE2s,
// each a thin wrapper over OpenSSL 3's EVP interface: X25519 (RFC 7748),
// ChaCha20-Poly1305 (RFC 8439) and BLAKE2s-256 with HMAC and Noise's HKDF
// over it. Nothing here knows handshakes; the handshaker and the codec are
// built from these. Used inside the package and by its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

namespace ombrel_transport::noise::detail {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes32 = std::span<const std::uint8_t>;

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept;
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept;
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept;
};

// A peer's X25519 public key, checked once for several derivations. Only
// the bytes are kept: a derivation hands them to OpenSSL through a key
// object each thread keeps for that, which costs far less than a new one.
class X25519Public {
 public:
  // None when `pub` is not 32 bytes.
  static std::optional<X25519Public> from_bytes(std::span<const std::uint8_t> pub);
  const Key32& bytes() const { return bytes_; }

 private:
  Key32 bytes_{};
};

// An X25519 private key with its public key.
class X25519Key {
 public:
  // None when `priv` is not 32 bytes or OpenSSL refuses it.
  static std::optional<X25519Key> from_private(std::span<const std::uint8_t> priv);
  // The same, shared: the key most recently asked for is kept, so the hub's
  // one static key is loaded (a scalar multiplication for its public key)
  // once rather than on every handshake. Safe from any thread.
  static std::shared_ptr<const X25519Key> shared_from_private(std::span<const std::uint8_t> priv);
  // A fresh key from the system's secure random source; none on failure.
  static std::optional<X25519Key> generate();

  const Key32& public_key() const { return public_; }
  // The raw private key (for the key file only).
  std::optional<Key32> private_bytes() const;
  // The shared secret with `peer` (32 bytes); none when the peer's key is
  // of the wrong length or gives the all-zero result (a low-order point).
  std::optional<Key32> dh(std::span<const std::uint8_t> peer) const;
  std::optional<Key32> dh(const X25519Public& peer) const;

 private:
  // A derivation context for this key, made once (making one looks up the
  // key's algorithms by name) and duplicated for each derivation; shared by
  // the threads that use one key, hence the lock.
  struct Deriver;
  struct DeriverFree {
    void operator()(Deriver* p) const noexcept;
  };
  // Takes a fresh key object; none when OpenSSL refuses it.
  static std::optional<X25519Key> adopt(EVP_PKEY* key);

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::unique_ptr<Deriver, DeriverFree> deriver_;
  Key32 public_{};
};

// BLAKE2s-256 of the concatenation of the parts. The hashes and MACs below
// run on one digest context per thread, set up once.
Key32 blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// HMAC-BLAKE2s-256 of the concatenation of the parts under `key`.
Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b = {});
// Noise's HKDF: two or three outputs of HMAC chained from (ck, ikm).
std::array<Key32, 2> hkdf2(const Key32& ck, std::span<const std::uint8_t> ikm);
std::array<Key32, 3> hkdf3(const Key32& ck, std::span<const std::uint8_t> ikm);

// Noise's ChaChaPoly nonce: 32 zero bits, then the counter in little-endian.
std::array<std::uint8_t, kNonceLen> nonce_bytes(std::uint64_t counter);

// One direction of ChaCha20-Poly1305 under one key, its OpenSSL context
// keyed once and reused for every message (only the nonce changes).
class Aead {
 public:
  enum class Direction { seal, open };
  // None when OpenSSL cannot set the cipher up.
  static std::optional<Aead> make(const Key32& key, Direction dir);

  // out: in.size() + 16 bytes (ciphertext, then tag).
  bool seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> in, std::uint8_t* out);
  // in: ciphertext and tag (at least 16 bytes); out: in.size() - 16 bytes.
  // False when the tag does not verify; out then holds nothing usable.
  bool open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

// Wipes a secret in a way the compiler keeps.
void wipe(std::span<std::uint8_t> secret) noexcept;

}  // namespace ombrel_transport::noise::detail
