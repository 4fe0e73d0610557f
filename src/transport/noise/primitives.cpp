#include "transport/noise/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// An HMAC context with its digest set, duplicated for each use so the digest
// is not looked up again; one per thread, since contexts are not shared.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
};

EVP_MAC_CTX* hmac_template() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> tmpl = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return ctx;
    ctx.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx) return ctx;
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  }();
  return tmpl.get();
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

std::optional<X25519Key> X25519Key::from_private(std::span<const std::uint8_t> priv) {
  if (priv.size() != 32) return std::nullopt;
  X25519Key k;
  k.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::size_t len = k.public_.size();
  if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &len) != 1 ||
      len != 32)
    return std::nullopt;
  return k;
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
  p.key_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!p.key_) return std::nullopt;
  return p;
}

std::optional<X25519Key> X25519Key::generate() {
  // One key-generation context per thread, set up once: making one by name
  // walks the provider tables each time.
  struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  };
  thread_local std::unique_ptr<EVP_PKEY_CTX, CtxFree> gen = [] {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  if (!gen) return std::nullopt;
  X25519Key k;
  EVP_PKEY* fresh = nullptr;
  if (EVP_PKEY_generate(gen.get(), &fresh) != 1) return std::nullopt;
  k.key_.reset(fresh);
  std::size_t len = k.public_.size();
  if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &len) != 1 ||
      len != 32)
    return std::nullopt;
  return k;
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

std::optional<Key32> X25519Key::dh(const X25519Public& peer) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL refuses a result of all zeros (a low-order peer point), so a
  // peer cannot force a known shared secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return std::nullopt;
  return out;
}

// ---- BLAKE2s, HMAC, HKDF ----

Key32 blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Key32 out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || blake2s_md() == nullptr || EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32)
    crypto_failure("BLAKE2s");
  return out;
}

Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b) {
  EVP_MAC_CTX* tmpl = hmac_template();
  if (tmpl == nullptr) crypto_failure("HMAC-BLAKE2s set-up");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(tmpl));
  Key32 out{};
  std::size_t len = 0;
  // OpenSSL's HMAC wants a key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 32)
    crypto_failure("HMAC-BLAKE2s");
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
