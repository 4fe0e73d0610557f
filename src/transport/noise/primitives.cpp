#include "transport/noise/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

namespace ombrel_transport::noise::detail {
namespace {

// Algorithms are fetched once per process: a fetch by name walks the
// provider tables, which costs more than hashing a handshake message.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chachapoly_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// The digest context of this thread, reused by every hash: a new context
// costs an allocation in OpenSSL and in its provider each time, which for
// the short inputs of a handshake is as much as the hashing itself.
EVP_MD_CTX* digest_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

[[noreturn]] void crypto_failure(const char* what) {
  // OpenSSL failing to hash is a broken installation, not bad input: no
  // caller could go on safely.
  std::fprintf(stderr, "ombrel: %s failed in OpenSSL — stopping\n", what);
  std::abort();
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void CipherCtxFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }

void wipe(std::span<std::uint8_t> secret) noexcept { OPENSSL_cleanse(secret.data(), secret.size()); }

// ---- X25519 ----

struct X25519Key::Deriver {
  std::mutex mutex;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
};

void PkeyCtxFree::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void X25519Key::DeriverFree::operator()(Deriver* p) const noexcept { delete p; }

std::optional<X25519Key> X25519Key::adopt(EVP_PKEY* key) {
  X25519Key k;
  k.key_.reset(key);
  std::size_t len = k.public_.size();
  if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &len) != 1 || len != 32)
    return std::nullopt;
  k.deriver_.reset(new Deriver);
  k.deriver_->ctx.reset(EVP_PKEY_CTX_new(k.key_.get(), nullptr));
  if (!k.deriver_->ctx || EVP_PKEY_derive_init(k.deriver_->ctx.get()) != 1) return std::nullopt;
  return k;
}

std::optional<X25519Key> X25519Key::from_private(std::span<const std::uint8_t> priv) {
  if (priv.size() != 32) return std::nullopt;
  return adopt(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

std::shared_ptr<const X25519Key> X25519Key::shared_from_private(std::span<const std::uint8_t> priv) {
  static std::mutex mutex;
  static Key32 cached_priv{};
  static std::shared_ptr<const X25519Key> cached;
  if (priv.size() != 32) return nullptr;
  std::lock_guard lock(mutex);
  if (cached && CRYPTO_memcmp(cached_priv.data(), priv.data(), 32) == 0) return cached;
  auto key = from_private(priv);
  if (!key) return nullptr;
  cached = std::make_shared<const X25519Key>(std::move(*key));
  std::copy(priv.begin(), priv.end(), cached_priv.begin());
  return cached;
}

std::optional<X25519Public> X25519Public::from_bytes(std::span<const std::uint8_t> pub) {
  if (pub.size() != 32) return std::nullopt;
  X25519Public p;
  std::copy(pub.begin(), pub.end(), p.bytes_.begin());
  return p;
}

std::optional<X25519Key> X25519Key::generate() {
  // One key-generation context per thread, set up once: making one by name
  // walks the provider tables each time.
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> gen = [] {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  if (!gen) return std::nullopt;
  EVP_PKEY* fresh = nullptr;
  if (EVP_PKEY_generate(gen.get(), &fresh) != 1) return std::nullopt;
  return adopt(fresh);
}

std::optional<Key32> X25519Key::private_bytes() const {
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) != 1 || len != 32)
    return std::nullopt;
  return out;
}

std::optional<Key32> X25519Key::dh(std::span<const std::uint8_t> peer) const {
  auto peer_key = X25519Public::from_bytes(peer);
  if (!peer_key) return std::nullopt;
  return dh(*peer_key);
}

namespace {

// The peer key object of this thread, holding `pub`. Loading a public key
// into a new object goes through OpenSSL's key import (a lookup by name, a
// parameter list, two allocations); replacing the bytes of one kept object
// is a copy. A derivation holds the object only while it runs.
EVP_PKEY* peer_holding(const Key32& pub) {
  thread_local std::unique_ptr<EVP_PKEY, PkeyFree> held;
  if (!held) {
    held.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
    return held.get();
  }
  if (EVP_PKEY_set1_encoded_public_key(held.get(), pub.data(), pub.size()) != 1) return nullptr;
  return held.get();
}

}  // namespace

std::optional<Key32> X25519Key::dh(const X25519Public& peer) const {
  if (!deriver_) return std::nullopt;  // a moved-from key
  EVP_PKEY* peer_key = peer_holding(peer.bytes());
  if (peer_key == nullptr) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
  {
    std::lock_guard lock(deriver_->mutex);
    ctx.reset(EVP_PKEY_CTX_dup(deriver_->ctx.get()));
  }
  Key32 out{};
  std::size_t len = out.size();
  // Every 32-byte string is an X25519 public key, so OpenSSL's check of the
  // peer key has nothing to find. It refuses a result of all zeros (a
  // low-order peer point) in the derivation itself, so a peer cannot force
  // a known shared secret.
  if (!ctx || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return std::nullopt;
  return out;
}

// ---- BLAKE2s, HMAC, HKDF ----

namespace {

// BLAKE2s-256 of the concatenation of up to three parts into `out`.
void blake2s_into(Key32& out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  std::span<const std::uint8_t> c = {}) {
  EVP_MD_CTX* ctx = digest_ctx();
  unsigned int len = 0;
  if (ctx == nullptr || blake2s_md() == nullptr || EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(ctx, c.data(), c.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 ||
      len != 32)
    crypto_failure("BLAKE2s");
}

}  // namespace

Key32 blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Key32 out{};
  blake2s_into(out, a, b);
  return out;
}

// HMAC (RFC 2104) spelled out over the digest: two hashes on the thread's
// context, where OpenSSL's HMAC would set up three digest contexts anew for
// every key, and Noise changes the key with almost every call.
Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b) {
  constexpr std::size_t kBlock = 64;  // BLAKE2s's block
  std::array<std::uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    Key32 hashed = blake2s(key);
    std::copy(hashed.begin(), hashed.end(), pad.begin());
    wipe(hashed);
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& x : pad) x ^= 0x36;
  Key32 inner{};
  blake2s_into(inner, pad, a, b);
  for (auto& x : pad) x ^= 0x36 ^ 0x5c;
  Key32 out{};
  blake2s_into(out, pad, inner);
  wipe(pad);
  wipe(inner);
  return out;
}

std::array<Key32, 2> hkdf2(const Key32& ck, std::span<const std::uint8_t> ikm) {
  Key32 temp = hmac_blake2s(ck, ikm);
  static constexpr std::uint8_t k1[] = {0x01}, k2[] = {0x02};
  std::array<Key32, 2> out;
  out[0] = hmac_blake2s(temp, k1);
  out[1] = hmac_blake2s(temp, out[0], k2);
  wipe(temp);
  return out;
}

std::array<Key32, 3> hkdf3(const Key32& ck, std::span<const std::uint8_t> ikm) {
  Key32 temp = hmac_blake2s(ck, ikm);
  static constexpr std::uint8_t k1[] = {0x01}, k2[] = {0x02}, k3[] = {0x03};
  std::array<Key32, 3> out;
  out[0] = hmac_blake2s(temp, k1);
  out[1] = hmac_blake2s(temp, out[0], k2);
  out[2] = hmac_blake2s(temp, out[1], k3);
  wipe(temp);
  return out;
}

// ---- ChaCha20-Poly1305 ----

std::array<std::uint8_t, kNonceLen> nonce_bytes(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceLen> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

std::optional<Aead> Aead::make(const Key32& key, Direction dir) {
  Aead a;
  a.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!a.ctx_ || chachapoly_cipher() == nullptr) return std::nullopt;
  const int ok = dir == Direction::seal
                     ? EVP_EncryptInit_ex2(a.ctx_.get(), chachapoly_cipher(), key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(a.ctx_.get(), chachapoly_cipher(), key.data(), nullptr, nullptr);
  if (ok != 1) return std::nullopt;
  return a;
}

bool Aead::seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> in, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (in.size() > INT_MAX || ad.size() > INT_MAX) return false;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  int written = 0;
  if (!in.empty()) {
    if (EVP_EncryptUpdate(c, out, &written, in.data(), static_cast<int>(in.size())) != 1) return false;
  }
  if (EVP_EncryptFinal_ex(c, out + written, &len) != 1) return false;
  written += len;
  if (static_cast<std::size_t>(written) != in.size()) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + in.size()) == 1;
}

bool Aead::open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (in.size() < kTagLen || in.size() > INT_MAX || ad.size() > INT_MAX) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const std::size_t body = in.size() - kTagLen;
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(c, out, &written, in.data(), static_cast<int>(body)) != 1) return false;
  }
  // OpenSSL takes the tag as a mutable pointer but only reads it.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                          const_cast<std::uint8_t*>(in.data() + body)) != 1)
    return false;
  return EVP_DecryptFinal_ex(c, out + written, &len) == 1;
}

}  // namespace ombrel_transport::noise::detail
