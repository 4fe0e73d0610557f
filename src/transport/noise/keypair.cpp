/*
 * Draws an X25519 key and copies both raw halves into a plain struct; failure at either OpenSSL
 * step gives the same error.
 */
#include "transport/noise/keypair.hpp"

#include "transport/noise/primitives.hpp"

namespace ombrel_transport::noise {

std::expected<StaticKeypair, Error> generate_static_keypair() {
  auto key = detail::X25519Key::generate();
  if (!key) return std::unexpected(fail("noise keypair generation", Cause::crypto_library));
  auto priv = key->private_bytes();
  if (!priv) return std::unexpected(fail("noise keypair generation", Cause::crypto_library));
  StaticKeypair out;
  out.private_key = *priv;
  out.public_key = key->public_key();
  // Only the temporary goes; the returned struct still holds the private key.
  detail::wipe(*priv);
  return out;
}

}  // namespace ombrel_transport::noise
