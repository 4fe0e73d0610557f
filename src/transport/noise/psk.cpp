#include "transport/noise/psk.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crypto.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/primitives.hpp"

namespace ombrel_transport::noise {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Psk hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b) {
  std::string data(reinterpret_cast<const char*>(a.data()), a.size());
  data.append(reinterpret_cast<const char*>(b.data()), b.size());
  Psk out{};
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                out.size(), &len) == nullptr ||
      len != out.size()) {
    std::fprintf(stderr, "ombrel: HMAC-SHA256 failed in OpenSSL — stopping\n");
    std::abort();
  }
  return out;
}

}  // namespace

Psk derive_psk(std::span<const std::uint8_t> secret, std::string_view label, std::string_view id) {
  std::string info;
  info.reserve(kProtocolTag.size() + label.size() + id.size() + kVersionTag.size() + 3);
  info.append(kProtocolTag).append("|").append(label).append("|").append(id).append("|").append(
      kVersionTag);
  if (secret.empty()) {
    // OpenSSL's HKDF refuses an empty input key, though RFC 5869 defines it:
    // extract is HMAC(salt, ""), and one block of expand is
    // HMAC(prk, info | 0x01).
    Psk prk = hmac_sha256(bytes_of(kPskSalt), {}, {});
    static constexpr std::uint8_t kFirstBlock[] = {0x01};
    Psk out = hmac_sha256(prk, bytes_of(info), kFirstBlock);
    detail::wipe(prk);
    return out;
  }
  auto okm = ombrel_config_common::hkdf_sha256(secret, bytes_of(kPskSalt), bytes_of(info), 32);
  Psk out{};
  std::copy_n(okm.begin(), out.size(), out.begin());
  detail::wipe(okm);
  return out;
}

Psk derive_psk(std::string_view secret, std::string_view label, std::string_view id) {
  return derive_psk(bytes_of(secret), label, id);
}

}  // namespace ombrel_transport::noise
