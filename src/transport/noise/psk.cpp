/*
 * Turns a shared secret into a 32-byte key whose HKDF info string separates it by purpose and id;
 * the text overload feeds the string's bytes, undecoded, into the same derivation.
 */
#include "transport/noise/psk.hpp"

#include <algorithm>
#include <string>

#include "common/crypto.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/primitives.hpp"

namespace ombrel_transport::noise {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Psk derive_psk(std::span<const std::uint8_t> secret, std::string_view label, std::string_view id) {
  std::string info;
  // The 3 counts the separators: label enrl with id r1 gives ombrel-protocol|enrl|r1|v1.
  info.reserve(kProtocolTag.size() + label.size() + id.size() + kVersionTag.size() + 3);
  info.append(kProtocolTag).append("|").append(label).append("|").append(id).append("|").append(
      kVersionTag);
  auto okm = ombrel_config_common::hkdf_sha256(secret, bytes_of(kPskSalt), bytes_of(info), 32);
  Psk out{};
  std::copy_n(okm.begin(), out.size(), out.begin());
  // Otherwise the freed buffer would keep a copy of the key.
  detail::wipe(okm);
  return out;
}

Psk derive_psk(std::string_view secret, std::string_view label, std::string_view id) {
  return derive_psk(bytes_of(secret), label, id);
}

}  // namespace ombrel_transport::noise
