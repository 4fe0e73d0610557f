/*
 * Wraps OpenSSL's digest, HKDF and random calls in functions that return a complete result or end
 * the process. The text overloads of the hashes view the string as bytes and call the byte
 * overloads, and the hex variants pass the digest on to hex_encode. An OpenSSL failure goes to
 * crypto_failure, so callers have no error path for it. Unusable arguments are a separate case and
 * come back as an empty vector or nullopt.
 */
#include "common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ombrel_config_common {
namespace {

// Being [[noreturn]], it lets callers continue after a check without inventing a fallback value.
// std::abort skips destructors and exit handlers, so nothing tied to a normal exit runs.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "ombrel: %s failed in OpenSSL — stopping\n", what);
  std::abort();
}

// The span points into the string's own memory, so it must not outlive what s refers to.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // Success needs both the return code and the expected length: a digest of any other size than
  // the array would leave part of it zero or not belong to this type.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    crypto_failure("sha256");
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size())
    crypto_failure("sha1");
  return out;
}

Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

std::string sha1_hex(std::span<const std::uint8_t> data) { return hex_encode(sha1(data)); }

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t out_len) {
  // HKDF's expand step numbers its 32-byte blocks with a single byte starting at 1, hence 255
  // blocks at most. A length of zero gets the same empty vector as one that is too large.
  if (out_len == 0 || out_len > 255 * 32) return {};
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) crypto_failure("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) crypto_failure("HKDF context");

  // OpenSSL's parameters take non-const pointers but only read them.
  char digest[] = "SHA256";
  // Either branch below fills at most four entries (digest, key, then mode or salt, and info), and
  // the end marker makes five.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // A size of 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // OpenSSL refuses an empty input key, which HKDF allows (a stored empty
  // secret must derive, not stop the process): then the extract step is
  // done here, HMAC(salt, ""), and OpenSSL only expands.
  std::array<std::uint8_t, 32> prk{};
  // The parameter list stores pointers, not values, so this variable and prk are declared outside
  // the branch to stay alive until EVP_KDF_derive.
  int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  if (ikm.empty()) {
    const std::array<std::uint8_t, 32> zeros{};
    // HKDF defines a missing salt as one hash length of zero bytes, here 32.
    const auto key = salt.empty() ? std::span<const std::uint8_t>(zeros) : salt;
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), nullptr, 0, prk.data(),
                  prk.size(), &len) == nullptr ||
        len != prk.size())
      crypto_failure("HKDF extract");
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &expand_only);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk.data(), prk.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An empty salt means "no salt" (a block of zeros), which OpenSSL applies
    // when the parameter is absent.
    if (!salt.empty())
      params[n++] = OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();

  std::vector<std::uint8_t> out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) crypto_failure("HKDF");
  // The extracted key can derive every output for this salt, so it is wiped; OPENSSL_cleanse is
  // not optimized away as a plain memset could be.
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length: fill in chunks.
  std::size_t done = 0;
  while (done < out.size()) {
    // For 3,000,000,000 bytes the first chunk is 2,147,483,647 and the second 852,516,353. An
    // empty span never enters the loop.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
      crypto_failure("random bytes");
    done += chunk;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_fill(out);
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high half comes first: 0x4f gives '4' from 0x4f >> 4 and 'f' from 0x4f & 0x0f.
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    // One bad character discards the whole result, so callers never see a partly decoded vector.
    // Empty text passes and yields an empty vector, which differs from nullopt.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace ombrel_config_common
